// What a system daemon needs from its service manager and the system around it: readiness and
// stopping reports over the manager's notification socket, the system log, and the
// termination signals turned into something a task can wait for.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace kestrova::daemon {

// Sends state (for example "READY=1" or "STOPPING=1") as one datagram to the service manager's
// notification socket named by $NOTIFY_SOCKET: a socket path, or an abstract name written
// with a leading "@". Without the variable nothing is sent and nothing fails. Failures:
// "notify %s: %w" (the socket name, the system's error), "notify: socket name %q" (neither
// an absolute path nor "@" followed by a name, or too long).
base::Error Notify(std::string_view state);

// An open system-log source.
class EventLog {
 public:
  virtual ~EventLog() = default;
  // Writes one entry at level; never fails toward the caller.
  virtual void Report(base::Level level, std::string_view text) = 0;
};

// The system log (syslog, facility daemon) under ident, with the process id in each entry.
// One per process: the system keeps a single ident.
std::shared_ptr<EventLog> OpenSyslog(std::string ident);

// The termination signals SIGTERM and SIGINT, caught for the whole process from the first
// Wait on. Each signal delivered is kept until a Wait takes it (several before a Wait count as
// one).
class TerminationSignals {
 public:
  // Installs the handlers; failure: "termination signals: %w".
  static base::Result<std::unique_ptr<TerminationSignals>> Install();
  // Puts the default actions back.
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // Blocks until a termination signal arrives (null) or ctx ends (ctx's error).
  base::Error Wait(const base::Context& ctx);

 private:
  TerminationSignals() = default;
};

// A pair of descriptors (by default the process's standard input and output) as one byte
// stream: what a helper process speaks to the service that started it over. One Read and one
// Write may run at the same time on different threads; Close from any thread makes both
// return at once. The descriptors are made non-blocking and are closed on destruction.
class StdioStream {
 public:
  // Failure: "stdio stream: %w".
  static base::Result<std::unique_ptr<StdioStream>> Open(int in = 0, int out = 1);
  ~StdioStream();
  StdioStream(const StdioStream&) = delete;
  StdioStream& operator=(const StdioStream&) = delete;

  // Up to buf.size() bytes, at least one unless buf is empty; net::ErrEOF at the end of the
  // input, net::ErrClosed after Close.
  base::Result<size_t> Read(std::span<uint8_t> buf);
  // All of data, or an error (the reader gone: the system's error); net::ErrClosed after Close.
  base::Error Write(std::span<const uint8_t> data);
  // Any number of calls, from any thread.
  void Close();

 private:
  StdioStream(int in, int out, int wake) : in_(in), out_(out), wake_(wake) {}
  const int in_, out_, wake_;
  std::atomic<bool> closed_{false};
};

}  // namespace kestrova::daemon
