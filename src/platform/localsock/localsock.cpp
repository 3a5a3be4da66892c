#include "platform/localsock/localsock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/net/conn.h"

namespace kestrova::localsock {
namespace {

base::Error sysErr(int err) { return base::Error::FromErrno(err, ""); }

base::Result<sockaddr_un> address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
    return base::Fail(sysErr(ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

}  // namespace

Conn::~Conn() { ::close(fd_); }

base::Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (closed_.load()) return base::Fail(net::ErrClosed);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (closed_.load()) return base::Fail(net::ErrClosed);
    if (n == 0) return base::Fail(net::ErrEOF);
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return base::Fail(net::ErrEOF);
    return base::Fail(base::Errorf("read: %w", sysErr(errno)));
  }
}

base::Error Conn::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    if (closed_.load()) return net::ErrClosed;
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (closed_.load()) return net::ErrClosed;
    if (n < 0 && errno == EINTR) continue;
    return base::Errorf("write: %w", sysErr(n < 0 ? errno : EIO));
  }
  return {};
}

void Conn::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

base::Result<PeerCred> Conn::Peer() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::Fail(base::Errorf("peer credentials: %w", sysErr(errno)));
  }
  return PeerCred{cred.pid, cred.uid, cred.gid};
}

base::Result<std::unique_ptr<Listener>> Listener::Listen(const ListenOptions& opts) {
  auto addr = address(opts.path);
  if (!addr) return base::Fail(base::Errorf("bind %s: %w", opts.path, addr.error()));
  int lock_fd =
      ::open(opts.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (lock_fd < 0) return base::Fail(base::Errorf("lock %s: %w", opts.lock_path, sysErr(errno)));
  // A lock of its own open file: a second listener fails even inside this process.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock_fd);
    return base::Fail(base::Errorf("lock %s: %w", opts.lock_path, sysErr(err)));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto fail = [&](const char* what, const std::string& name, int err) {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
    ::close(lock_fd);
    return base::Fail(base::Errorf("%s %s: %w", what, name, sysErr(err)));
  };
  if (fd < 0 || wake < 0) return fail("socket", opts.path, errno);
  if (::unlink(opts.path.c_str()) != 0 && errno != ENOENT) return fail("bind", opts.path, errno);
  // The socket file takes the socket's own mode when it is made: it never exists with wider
  // rights than 0600.
  if (::fchmod(fd, 0600) != 0) return fail("bind", opts.path, errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return fail("bind", opts.path, errno);
  }
  auto undo = [&](const char* what, int err) {
    ::unlink(opts.path.c_str());
    return fail(what, opts.path, err);
  };
  if (::chmod(opts.path.c_str(), 0600) != 0) return undo("bind", errno);
  if (::lchown(opts.path.c_str(), opts.owner_uid, opts.owner_gid) != 0) return undo("chown", errno);
  if (::listen(fd, 4) != 0) return undo("listen", errno);
  return std::unique_ptr<Listener>(new Listener(fd, lock_fd, wake, opts.path));
}

Listener::~Listener() {
  std::lock_guard lock(mu_);
  closeLocked();
  accepting_ = false;
  releaseLocked();
}

void Listener::closeLocked() {
  if (closed_) return;
  closed_ = true;
  // The name goes before the lock, so the next listener never finds this socket file.
  ::unlink(path_.c_str());
  ::flock(lock_fd_, LOCK_UN);
  uint64_t one = 1;
  ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
  static_cast<void>(ignored);
}

void Listener::releaseLocked() {
  if (accepting_ || fd_ < 0) return;
  ::close(fd_);
  ::close(lock_fd_);
  ::close(wake_fd_);
  fd_ = lock_fd_ = wake_fd_ = -1;
}

void Listener::Close() {
  std::lock_guard lock(mu_);
  closeLocked();
  releaseLocked();
}

base::Result<std::unique_ptr<Conn>> Listener::Accept(const base::Context& ctx) {
  int fd;
  int wake;
  {
    std::lock_guard lock(mu_);
    if (closed_ || accepting_) return base::Fail(net::ErrClosed);
    accepting_ = true;
    fd = fd_;
    wake = wake_fd_;
  }
  base::OnDoneGuard guard(ctx, [this] { Close(); });
  int conn = -1;
  int err = 0;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      err = errno;
      break;
    }
    if (fds[1].revents != 0) break;
    conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) break;
    if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
    err = errno;
    break;
  }
  guard.Stop();
  {
    std::lock_guard lock(mu_);
    accepting_ = false;
    closeLocked();
    releaseLocked();
  }
  if (conn >= 0) return std::make_unique<Conn>(conn);
  if (ctx.Err()) return base::Fail(ctx.Err());
  if (err != 0) return base::Fail(base::Errorf("accept: %w", sysErr(err)));
  return base::Fail(net::ErrClosed);
}

base::Result<std::unique_ptr<Conn>> Dial(const std::string& path) {
  auto addr = address(path);
  if (!addr) return base::Fail(base::Errorf("connect %s: %w", path, addr.error()));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Errorf("connect %s: %w", path, sysErr(errno)));
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return base::Fail(base::Errorf("connect %s: %w", path, sysErr(err)));
  }
  return std::make_unique<Conn>(fd);
}

}  // namespace kestrova::localsock
