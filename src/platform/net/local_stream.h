// A connected local stream socket (AF_UNIX, SOCK_STREAM): the byte stream between two
// processes of this machine, or two ends inside one process for tests.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "base/error.h"

namespace kestrova::net {

// One end of a connected local stream socket. Reads and writes block on the calling thread;
// one read and one write may run at the same time on different threads, and Close from any
// thread makes both return at once. End of stream is ErrEOF, a locally closed end ErrClosed
// (the sentinels of conn.h).
class LocalStream {
 public:
  using Ptr = std::unique_ptr<LocalStream>;

  // Two connected ends (socketpair(2)), close-on-exec: whatever one end writes, the other
  // reads.
  static base::Result<std::pair<Ptr, Ptr>> Pair();

  ~LocalStream();
  LocalStream(const LocalStream&) = delete;
  LocalStream& operator=(const LocalStream&) = delete;

  // Reads up to buf.size() bytes; at least one unless buf is empty. ErrEOF once the peer has
  // closed and everything it sent was read.
  base::Result<size_t> Read(std::span<uint8_t> buf);
  // Writes all of data or fails (the peer gone: an error; this end closed: ErrClosed). After a
  // failure part of data may have gone out.
  base::Error Write(std::span<const uint8_t> data);
  // Shuts both directions down: the peer reads end of stream after what was already sent, and
  // calls blocked on this end return ErrClosed. Safe from any thread and more than once. The
  // descriptor itself stays open until destruction, so a call racing with Close never touches
  // a reused descriptor number.
  base::Error Close();

 private:
  explicit LocalStream(int fd) : fd_(fd) {}

  const int fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace kestrova::net
