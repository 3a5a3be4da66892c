#include "platform/net/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/format.h"

namespace kestrova::net {
namespace {

base::Clock& ClockOr(base::Clock* clock) { return clock ? *clock : base::SystemClock(); }

void Signal(int efd) {
  uint64_t one = 1;
  ssize_t r = ::write(efd, &one, sizeof one);
  (void)r;
}

void Drain(int efd) {
  uint64_t v;
  ssize_t r = ::read(efd, &v, sizeof v);
  (void)r;
}

int NewEventFd() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

std::string FormatSockaddr(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, std::to_string(ntohs(sin->sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
    return JoinHostPort(buf, std::to_string(ntohs(sin6->sin6_port)));
  }
  return "";
}

std::string LocalOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatSockaddr(ss);
}

std::string PeerOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatSockaddr(ss);
}

// One direction's deadline: a flag the blocked call checks and an eventfd that wakes it.
// Timers hold the shared state, never the connection, so they may fire after it is gone.
struct Direction {
  int efd = -1;
  std::atomic<bool> expired{false};
  uint64_t generation = 0;  // guarded by Shared::mu
  base::TimerPtr timer;     // guarded by Shared::mu
};

struct Shared {
  int fd = -1;
  std::atomic<bool> closed{false};
  std::mutex mu;
  Direction rd, wr;

  Shared(int f) : fd(f) {
    rd.efd = NewEventFd();
    wr.efd = NewEventFd();
  }
  ~Shared() {
    if (fd >= 0) ::close(fd);
    if (rd.efd >= 0) ::close(rd.efd);
    if (wr.efd >= 0) ::close(wr.efd);
  }
};

void SetDirectionDeadline(const std::shared_ptr<Shared>& s, Direction Shared::*which,
                          base::Clock& clock, base::Time t) {
  std::lock_guard lock(s->mu);
  Direction& d = (*s).*which;
  if (d.timer) {
    d.timer->Stop();
    d.timer.reset();
  }
  ++d.generation;
  d.expired = false;
  Drain(d.efd);
  if (t == base::Time{}) return;
  base::Duration left = t - clock.Now();
  if (left <= base::Duration::zero()) {
    d.expired = true;
    Signal(d.efd);
    return;
  }
  uint64_t gen = d.generation;
  std::weak_ptr<Shared> weak = s;
  d.timer = clock.AfterFunc(left, [weak, which, gen] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->mu);
    Direction& d = (*s).*which;
    if (d.generation != gen) return;
    d.expired = true;
    Signal(d.efd);
  });
}

class TcpConn final : public Conn {
 public:
  TcpConn(int fd, base::Clock& clock)
      : s_(std::make_shared<Shared>(fd)), clock_(clock), local_(LocalOf(fd)), remote_(PeerOf(fd)) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TcpConn() override {
    std::lock_guard lock(s_->mu);
    if (s_->rd.timer) s_->rd.timer->Stop();
    if (s_->wr.timer) s_->wr.timer->Stop();
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return 0;
    for (;;) {
      if (s_->closed) return base::Fail(ErrClosed);
      if (s_->rd.expired) return base::Fail(ErrDeadlineExceeded);
      ssize_t n = ::recv(s_->fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        if (s_->closed) return base::Fail(ErrClosed);
        return base::Fail(ErrEOF);
      }
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        pollfd fds[2] = {{s_->fd, POLLIN, 0}, {s_->rd.efd, POLLIN, 0}};
        ::poll(fds, 2, -1);
        continue;
      }
      if (s_->closed) return base::Fail(ErrClosed);
      return base::Fail(Op("read", err));
    }
  }

  base::Error Write(std::span<const uint8_t> data) override {
    size_t off = 0;
    while (off < data.size()) {
      if (s_->closed) return ErrClosed;
      if (s_->wr.expired) return ErrDeadlineExceeded;
      ssize_t n = ::send(s_->fd, data.data() + off, data.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        pollfd fds[2] = {{s_->fd, POLLOUT, 0}, {s_->wr.efd, POLLIN, 0}};
        ::poll(fds, 2, -1);
        continue;
      }
      if (s_->closed) return ErrClosed;
      return Op("write", err);
    }
    return {};
  }

  bool WriteNoWait(std::span<const uint8_t> data) override {
    if (s_->closed) return false;
    ssize_t n = ::send(s_->fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return n >= 0 && static_cast<size_t>(n) == data.size();
  }

  base::Error Close() override {
    if (s_->closed.exchange(true)) return {};
    // The descriptor stays open until destruction so a concurrent call never touches a
    // reused number; shutdown sends FIN and wakes pollers now.
    ::shutdown(s_->fd, SHUT_RDWR);
    Signal(s_->rd.efd);
    Signal(s_->wr.efd);
    return {};
  }

  void SetReadDeadline(base::Time t) override {
    SetDirectionDeadline(s_, &Shared::rd, clock_, t);
    if (s_->closed) Signal(s_->rd.efd);
  }
  void SetWriteDeadline(base::Time t) override {
    SetDirectionDeadline(s_, &Shared::wr, clock_, t);
    if (s_->closed) Signal(s_->wr.efd);
  }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  base::Clock& clock() const override { return clock_; }

 private:
  base::Error Op(std::string_view op, int err) const {
    return base::Errorf("%s tcp %s->%s: %w", op, local_, remote_, base::Error::FromErrno(err, op));
  }

  std::shared_ptr<Shared> s_;
  base::Clock& clock_;
  std::string local_, remote_;
};

// Name resolution through getaddrinfo_a so that the caller's Context can give up on it. The
// lookup block is shared with the resolver's notification and freed by whichever side lets
// go last.
struct Lookup {
  gaicb cb{};
  addrinfo hints{};
  std::string host;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  std::atomic<int> refs{2};

  static void Release(Lookup* l) {
    if (l->refs.fetch_sub(1) == 1) {
      if (l->cb.ar_result) ::freeaddrinfo(l->cb.ar_result);
      delete l;
    }
  }
  static void Notify(sigval v) {
    auto* l = static_cast<Lookup*>(v.sival_ptr);
    {
      std::lock_guard lock(l->mu);
      l->done = true;
    }
    l->cv.notify_all();
    Release(l);
  }
};

// A port of digits only, from min to 65535 (the whole text counts: no sign, no space and no
// wrap past 16 bits). Errors read "address <port>: invalid port".
base::Result<uint16_t> ParsePort(std::string_view port, unsigned min) {
  unsigned v = 0;
  bool ok = !port.empty() && port.size() <= 5;
  for (char c : ok ? port : std::string_view()) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (!ok || v < min || v > 65535) {
    return base::Fail(base::Errorf("address %s: invalid port", std::string(port)));
  }
  return static_cast<uint16_t>(v);
}

struct ResolvedAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

base::Result<std::vector<ResolvedAddr>> Resolve(const base::Context& ctx, const std::string& host,
                                                const std::string& port, int family) {
  std::vector<ResolvedAddr> out;
  auto collect = [&](addrinfo* res) {
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
      ResolvedAddr a;
      std::memcpy(&a.ss, ai->ai_addr, ai->ai_addrlen);
      a.len = ai->ai_addrlen;
      out.push_back(a);
    }
  };
  // Literal addresses need no resolver.
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0) {
    collect(res);
    ::freeaddrinfo(res);
    if (out.empty()) return base::Fail(base::Errorf("no suitable address found"));
    return out;
  }
  // Ports are numeric everywhere we dial.
  for (char c : port) {
    if (c < '0' || c > '9') return base::Fail(base::Errorf("unknown port %q", port));
  }

  auto* l = new Lookup;
  l->host = host;
  l->hints.ai_family = family;
  l->hints.ai_socktype = SOCK_STREAM;
  l->hints.ai_flags = AI_ADDRCONFIG;
  l->cb.ar_name = l->host.c_str();
  l->cb.ar_request = &l->hints;
  gaicb* list[1] = {&l->cb};
  sigevent sev{};
  sev.sigev_notify = SIGEV_THREAD;
  sev.sigev_value.sival_ptr = l;
  sev.sigev_notify_function = &Lookup::Notify;
  if (int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, &sev); rc != 0) {
    delete l;
    return base::Fail(base::Errorf("lookup %s: %s", host, std::string(::gai_strerror(rc))));
  }
  {
    OnDoneGuard reg(ctx, [l] {
      {
        std::lock_guard lock(l->mu);
        l->abandoned = true;
      }
      l->cv.notify_all();
    });
    std::unique_lock lock(l->mu);
    l->cv.wait(lock, [l] { return l->done || l->abandoned; });
    bool finished = l->done;
    lock.unlock();
    reg.Stop();
    if (!finished) {
      if (::gai_cancel(&l->cb) == EAI_CANCELED) Lookup::Release(l);  // no notification comes
      Lookup::Release(l);
      return base::Fail(base::Errorf("lookup %s: %w", host, ctx.Err()));
    }
  }
  int rc = ::gai_error(&l->cb);
  if (rc != 0) {
    std::string text = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    Lookup::Release(l);
    return base::Fail(base::Errorf("lookup %s: %s", host, text));
  }
  collect(l->cb.ar_result);
  // The callers checked the port; a name that was not a port failed above.
  auto parsed = ParsePort(port, 0);
  if (!parsed) {
    Lookup::Release(l);
    return base::Fail(parsed.error());
  }
  for (auto& a : out) {
    uint16_t p = htons(*parsed);
    if (a.ss.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&a.ss)->sin_port = p;
    if (a.ss.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&a.ss)->sin6_port = p;
  }
  Lookup::Release(l);
  if (out.empty()) return base::Fail(base::Errorf("lookup %s: no suitable address found", host));
  return out;
}

// Connects one socket; the wake eventfd is signalled when the dial's context ends.
base::Result<int> ConnectOne(const ResolvedAddr& a, int wake, const base::Context& ctx) {
  int fd = ::socket(a.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "socket"));
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.ss), a.len);
  if (rc != 0 && errno != EINPROGRESS) {
    int err = errno;
    ::close(fd);
    return base::Fail(base::Error::FromErrno(err, "connect"));
  }
  while (rc != 0) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    ::poll(fds, 2, -1);
    if (ctx.Done()) {
      ::close(fd);
      return base::Fail(ctx.Err());
    }
    if (fds[0].revents == 0) continue;
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr == EINPROGRESS || soerr == EALREADY) continue;
    if (soerr != 0) {
      ::close(fd);
      return base::Fail(base::Error::FromErrno(soerr, "connect"));
    }
    break;
  }
  return fd;
}

int FamilyOf(std::string_view network) {
  if (network == "tcp4") return AF_INET;
  if (network == "tcp6") return AF_INET6;
  return AF_UNSPEC;
}

bool KnownNetwork(std::string_view network) {
  return network == "tcp" || network == "tcp4" || network == "tcp6";
}

}  // namespace

base::Error ReadFull(Conn& conn, std::span<uint8_t> buf) {
  size_t off = 0;
  while (off < buf.size()) {
    auto n = conn.Read(buf.subspan(off));
    if (!n) {
      if (base::Is(n.error(), ErrEOF) && off > 0) return ErrUnexpectedEOF;
      return n.error();
    }
    off += *n;
  }
  return {};
}

OnDoneGuard CloseOnDone(const base::Context& ctx, Conn* conn) {
  return OnDoneGuard(
      ctx, [conn] { base::IgnoreError(conn->Close(), "the blocked call returns ErrClosed"); });
}

base::Result<size_t> ReadContext(const base::Context& ctx, Conn& conn, std::span<uint8_t> buf) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  auto reg = CloseOnDone(ctx, &conn);
  auto n = conn.Read(buf);
  reg.Stop();
  if (!n && ctx.Done()) return base::Fail(ctx.Err());
  return n;
}

base::Error SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  auto fail = [&](std::string_view why) {
    return base::Errorf("address %s: %s", std::string(hostport), why);
  };
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view h;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    if (end + 1 != colon)
      return fail(hostport[end + 1] == ':' ? "too many colons in address"
                                           : "missing port in address");
    h = hostport.substr(1, end - 1);
    if (h.find('[') != std::string_view::npos || h.find(']') != std::string_view::npos) {
      return fail("unexpected '[' in address");
    }
  } else {
    h = hostport.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (h.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (h.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  std::string_view p = hostport.substr(colon + 1);
  if (p.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  if (host) *host = std::string(h);
  if (port) *port = std::string(p);
  return {};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

base::Result<ConnPtr> Dialer::DialContext(const base::Context& parent, std::string_view network,
                                          std::string_view address) const {
  base::Clock& clk = ClockOr(clock);
  auto fail = [&](base::Error err) {
    return base::Fail(
        base::Errorf("dial %s %s: %w", std::string(network), std::string(address), err));
  };
  if (!KnownNetwork(network)) {
    return fail(base::Errorf("unknown network %s", std::string(network)));
  }
  std::string host, port;
  if (auto err = SplitHostPort(address, &host, &port)) return fail(err);
  if (port.empty()) return fail(base::Error::New("missing port"));
  if (auto p = ParsePort(port, 1); !p) return fail(p.error());

  base::Context ctx = parent;
  base::CancelFunc cancel;
  if (timeout > base::Duration::zero()) {
    std::tie(ctx, cancel) = base::WithTimeout(parent, clk, timeout);
  }
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() {
      if (f) f();
    }
  } cancel_on_exit{cancel};
  if (ctx.Done()) return fail(ctx.Err());

  auto addrs = Resolve(
      ctx, host.empty() ? std::string(FamilyOf(network) == AF_INET6 ? "::1" : "127.0.0.1") : host,
      port, FamilyOf(network));
  if (!addrs) return fail(addrs.error());

  int wake = NewEventFd();
  if (wake < 0) return fail(base::Error::FromErrno(errno, "eventfd"));
  OnDoneGuard reg(ctx, [wake] { Signal(wake); });
  std::vector<base::Error> errs;
  int fd = -1;
  for (const auto& a : *addrs) {
    auto r = ConnectOne(a, wake, ctx);
    if (r) {
      fd = *r;
      break;
    }
    errs.push_back(r.error());
    if (ctx.Done()) break;
  }
  reg.Stop();
  ::close(wake);
  if (fd < 0) {
    if (ctx.Done()) return fail(ctx.Err());
    return fail(errs.size() == 1 ? errs[0] : base::Join(errs));
  }
  return ConnPtr(std::make_unique<TcpConn>(fd, clk));
}

base::Result<ConnPtr> Dial(const base::Context& ctx, std::string_view network,
                           std::string_view address) {
  return Dialer{}.DialContext(ctx, network, address);
}

namespace {

class TcpListener final : public Listener {
 public:
  TcpListener(int fd, base::Clock& clock) : fd_(fd), efd_(NewEventFd()), clock_(clock) {
    addr_ = LocalOf(fd);
  }
  ~TcpListener() override {
    ::close(fd_);
    ::close(efd_);
  }

  base::Result<ConnPtr> Accept() override {
    for (;;) {
      if (closed_) return base::Fail(ErrClosed);
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) return ConnPtr(std::make_unique<TcpConn>(fd, clock_));
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {efd_, POLLIN, 0}};
        ::poll(fds, 2, -1);
        continue;
      }
      if (closed_) return base::Fail(ErrClosed);
      return base::Fail(
          base::Errorf("accept tcp %s: %w", addr_, base::Error::FromErrno(err, "accept")));
    }
  }

  base::Error Close() override {
    if (closed_.exchange(true)) return {};
    ::shutdown(fd_, SHUT_RDWR);
    Signal(efd_);
    return {};
  }

  std::string Addr() const override { return addr_; }

 private:
  int fd_;
  int efd_;
  base::Clock& clock_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};

}  // namespace

base::Result<ListenerPtr> Listen(std::string_view network, std::string_view address,
                                 base::Clock* clock) {
  auto fail = [&](base::Error err) {
    return base::Fail(
        base::Errorf("listen %s %s: %w", std::string(network), std::string(address), err));
  };
  if (!KnownNetwork(network)) return fail(base::Errorf("unknown network %s", std::string(network)));
  std::string host, port;
  if (auto err = SplitHostPort(address, &host, &port)) return fail(err);
  if (host.empty()) host = FamilyOf(network) == AF_INET6 ? "::" : "0.0.0.0";
  if (port.empty()) port = "0";
  if (auto p = ParsePort(port, 0); !p) return fail(p.error());
  auto addrs = Resolve(base::Context::Background(), host, port, FamilyOf(network));
  if (!addrs) return fail(addrs.error());
  const ResolvedAddr& a = addrs->front();
  int fd = ::socket(a.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(base::Error::FromErrno(errno, "socket"));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (a.ss.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a.ss), a.len) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    return fail(base::Error::FromErrno(err, "bind"));
  }
  return ListenerPtr(std::make_unique<TcpListener>(fd, ClockOr(clock)));
}

bool ParseIPv6Literal(std::string_view text, std::array<uint8_t, 16>* out) {
  const std::string literal(text);
  return ::inet_pton(AF_INET6, literal.c_str(), out->data()) == 1;
}

bool HasIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&sin6), sizeof sin6) == 0;
  ::close(fd);
  return ok;
}

BufferedConn::BufferedConn(ConnPtr conn, std::vector<uint8_t> buffered)
    : conn_(std::move(conn)), buffered_(std::move(buffered)) {}

base::Result<size_t> BufferedConn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  if (pos_ < buffered_.size()) {
    size_t n = std::min(buf.size(), buffered_.size() - pos_);
    std::memcpy(buf.data(), buffered_.data() + pos_, n);
    pos_ += n;
    if (pos_ == buffered_.size()) {
      buffered_.clear();
      buffered_.shrink_to_fit();
      pos_ = 0;
    }
    return n;
  }
  return conn_->Read(buf);
}

}  // namespace kestrova::net
