#include "platform/net/local_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net/conn.h"

namespace kestrova::net {

base::Result<std::pair<LocalStream::Ptr, LocalStream::Ptr>> LocalStream::Pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "socketpair"));
  }
  return std::pair<Ptr, Ptr>(Ptr(new LocalStream(fds[0])), Ptr(new LocalStream(fds[1])));
}

LocalStream::~LocalStream() { ::close(fd_); }

base::Result<size_t> LocalStream::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  for (;;) {
    if (closed_) return base::Fail(ErrClosed);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    // Close shuts this end down, which also ends a blocked receive with 0 bytes.
    if (closed_) return base::Fail(ErrClosed);
    if (n == 0) return base::Fail(ErrEOF);
    if (errno == EINTR) continue;
    return base::Fail(base::Error::FromErrno(errno, "read local stream"));
  }
}

base::Error LocalStream::Write(std::span<const uint8_t> data) {
  size_t off = 0;
  while (off < data.size()) {
    if (closed_) return ErrClosed;
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n >= 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (closed_) return ErrClosed;
    if (errno == EINTR) continue;
    return base::Error::FromErrno(errno, "write local stream");
  }
  return {};
}

base::Error LocalStream::Close() {
  if (closed_.exchange(true)) return {};
  if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) {
    return base::Error::FromErrno(errno, "close local stream");
  }
  return {};
}

}  // namespace kestrova::net
