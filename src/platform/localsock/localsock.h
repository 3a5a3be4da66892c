// A named local stream socket (AF_UNIX) for one service and its clients: a listener that is
// the only one of its name (an exclusive lock file beside it), whose socket file only its
// owner (and root) can connect to, and that serves exactly one connection; the connected
// ends; and the credentials the kernel records for the process at the other end.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kestrova::localsock {

// The process at the other end as the kernel saw it when the connection was made.
struct PeerCred {
  pid_t pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// One end of a connection. One Read and one Write may run at the same time on different
// threads; Close from any thread makes both return at once. The descriptor stays open until
// destruction, so a call racing with Close never touches a reused descriptor number.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Up to buf.size() bytes, at least one unless buf is empty (0 at once, also after Close).
  // net::ErrEOF once the peer has closed; net::ErrClosed after Close.
  base::Result<size_t> Read(std::span<uint8_t> buf);
  // Writes all of data (never SIGPIPE); net::ErrClosed after Close; the peer gone: an error.
  base::Error Write(std::span<const uint8_t> data);
  // Shuts both directions down. Any number of calls, from any thread.
  void Close();
  bool Closed() const { return closed_.load(); }
  // The peer's credentials (SO_PEERCRED). Failure: "peer credentials: %w".
  base::Result<PeerCred> Peer() const;

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
};

struct ListenOptions {
  std::string path;       // the socket file
  std::string lock_path;  // held exclusively while the listener lives
  uint32_t owner_uid = 0;
  uint32_t owner_gid = 0;
};

// Serves one connection. Accept and Close may be called from different threads.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Takes the lock (another listener of the same lock file, in this process or another, makes
  // this fail with the system's EWOULDBLOCK), removes a stale socket file, binds, and gives
  // the socket file mode 0600 and the owner given; it never exists with wider rights.
  // Failures: "lock %s: %w", "socket: %w", "bind %s: %w", "listen %s: %w", "chown %s: %w".
  static base::Result<std::unique_ptr<Listener>> Listen(const ListenOptions& opts);

  // Waits for one connection; then the listener is closed (its socket file removed and its
  // lock released), so that later clients find nothing to connect to. ctx ending closes the
  // listener and returns ctx's error; Close returns net::ErrClosed. Any failure closes it too.
  base::Result<std::unique_ptr<Conn>> Accept(const base::Context& ctx);
  // Stops listening: removes the socket file and releases the lock. Any number of calls.
  void Close();

 private:
  Listener(int fd, int lock_fd, int wake_fd, std::string path)
      : fd_(fd), lock_fd_(lock_fd), wake_fd_(wake_fd), path_(std::move(path)) {}

  // Closes the descriptors once neither Close nor Accept needs them; mu_ held.
  void releaseLocked();
  void closeLocked();

  std::mutex mu_;
  int fd_;
  int lock_fd_;
  int wake_fd_;
  std::string path_;
  bool closed_ = false;
  bool accepting_ = false;
};

// Connects to the socket at path without waiting: no socket file, or nobody listening
// (ECONNREFUSED), fails at once with the system's error. Failure: "connect %s: %w".
base::Result<std::unique_ptr<Conn>> Dial(const std::string& path);

}  // namespace kestrova::localsock
