// Starting a program confined to an unprivileged account, tied to this process by two pipes.
//
// The program is forked from one long-lived thread of this process (the parent-death signal
// belongs to the forking thread, so a short-lived task thread would take its children with
// it when it ends) and runs:
//   - with its standard input and output on two pipes whose other ends this process holds,
//     standard error on /dev/null, and no other descriptor, whatever their close-on-exec flags;
//   - in a process group of its own, killed with SIGKILL when the forking thread (in practice,
//     this process) ends;
//   - as the given user and group with no supplementary groups, no capability in any set
//     (effective, permitted, inheritable, ambient, bounding) and no-new-privileges set, so
//     neither it nor anything it runs can gain rights back (set-user-ID files included);
//   - with exactly the given environment, default signal dispositions and an empty signal
//     mask.
// Any step that fails in the child is reported back before Start returns: a program either
// runs with all of the above or not at all.
//
// Changing to another account needs root; a caller that is not root gets the system's error.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kestrova::confined {

struct Spec {
  // The program's absolute path; it is argv[0] too.
  std::string path;
  // The arguments after argv[0].
  std::vector<std::string> args;
  // The whole environment, "NAME=value" each.
  std::vector<std::string> env;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// A started program as this process sees it. One Read and one Write may run at the same time
// on different threads; Close may be called from any thread, also while they are blocked.
class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // Reads the program's standard output: up to buf.size() bytes, at least one unless buf is
  // empty (0 at once). net::ErrEOF once the program and everything that shares its output has
  // closed it; net::ErrClosed after (or during) Close.
  base::Result<size_t> Read(std::span<uint8_t> buf);
  // Writes all of data to the program's standard input. A program that has closed its input
  // gives "write helper-stdin: ..." (never SIGPIPE); net::ErrClosed after (or during) Close.
  base::Error Write(std::span<const uint8_t> data);

  // Ends the program, once (later calls return at once): blocked reads and writes return
  // net::ErrClosed, its standard input is closed (end of input is its signal to finish), it
  // gets up to `grace` to end on its own, then its whole process group is killed and waited
  // for up to `grace` again; whatever is left of the group is killed in any case, and the
  // descriptors are released.
  void Close(base::Duration grace);

 private:
  friend base::Result<std::unique_ptr<Process>> Start(const Spec& spec);
  Process(pid_t pid, int pidfd, int in, int out, int wake)
      : pid_(pid), pidfd_(pidfd), in_(in), out_(out), wake_(wake) {}
  // Waits up to d for the program to end, without reaping it; true when it has ended.
  bool waitEnded(base::Duration d);

  const pid_t pid_;
  int pidfd_;  // -1 when the system has no process descriptors
  int in_;
  int out_;
  int wake_;  // an eventfd made readable by Close
  std::atomic<bool> closed_{false};
  bool gone_ = false;  // reaped by someone else (SIGCHLD ignored)
  std::once_flag once_;
  std::shared_mutex ops_;  // shared by every Read and Write, exclusive for releasing
  std::mutex read_mu_;
  std::mutex write_mu_;
};

// Starts the program described by spec. Failures: "confined: %s: %w" naming the step that
// failed ("pipe", "fork", "set process group", "drop bounding capabilities",
// "drop supplementary groups", "set group", "set user", "clear capabilities",
// "clear ambient capabilities", "no new privileges", "parent death signal", "descriptors",
// "exec %s" ...) and the system's error.
base::Result<std::unique_ptr<Process>> Start(const Spec& spec);

}  // namespace kestrova::confined
