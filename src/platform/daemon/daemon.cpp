#include "platform/daemon/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "platform/net/conn.h"

namespace kestrova::daemon {
namespace {

base::Error sysErr(std::string_view what) { return base::Error::FromErrno(errno, what); }

}  // namespace

base::Error Notify(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') return {};
  const std::string socket_name(name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t len = 0;
  if ((socket_name[0] != '/' && socket_name[0] != '@') || socket_name.size() < 2 ||
      socket_name.size() >= sizeof(addr.sun_path)) {
    return base::Errorf("notify: socket name %q", socket_name);
  }
  std::memcpy(addr.sun_path, socket_name.data(), socket_name.size());
  if (socket_name[0] == '@') {
    addr.sun_path[0] = '\0';  // an abstract name: no file, no terminating NUL
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name.size());
  } else {
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name.size() + 1);
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("notify %s: %w", socket_name, sysErr("socket"));
  ssize_t n;
  do {
    n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                 len);
  } while (n < 0 && errno == EINTR);
  base::Error err;
  if (n < 0) err = base::Errorf("notify %s: %w", socket_name, sysErr("send"));
  ::close(fd);
  return err;
}

namespace {

class syslogLog final : public EventLog {
 public:
  explicit syslogLog(std::string ident) : ident_(std::move(ident)) {
    // openlog keeps the pointer: ident_ lives as long as this object, which the process keeps.
    ::openlog(ident_.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
  }
  ~syslogLog() override { ::closelog(); }
  void Report(base::Level level, std::string_view text) override {
    int prio = LOG_INFO;
    if (level == base::Level::kWarning) prio = LOG_WARNING;
    if (level == base::Level::kError) prio = LOG_ERR;
    ::syslog(prio, "%.*s", static_cast<int>(text.size()), text.data());
  }

 private:
  std::string ident_;
};

}  // namespace

std::shared_ptr<EventLog> OpenSyslog(std::string ident) {
  return std::make_shared<syslogLog>(std::move(ident));
}

namespace {

// The self-pipe the handler writes to; made once and kept for the process's life, since a
// signal may arrive at any moment after the handler is installed.
int g_pipe[2] = {-1, -1};

void onSignal(int) {
  const int saved = errno;
  const char b = 1;
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);  // full pipe: a wake-up is pending
  errno = saved;
}

base::Error makePipe() {
  static std::once_flag once;
  static base::Error err;
  std::call_once(once, [] {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) err = sysErr("pipe");
  });
  return err;
}

}  // namespace

base::Result<std::unique_ptr<TerminationSignals>> TerminationSignals::Install() {
  if (base::Error err = makePipe()) return base::Fail(base::Errorf("termination signals: %w", err));
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT}) {
    if (::sigaction(sig, &sa, nullptr) != 0) {
      return base::Fail(base::Errorf("termination signals: %w", sysErr("sigaction")));
    }
  }
  return std::unique_ptr<TerminationSignals>(new TerminationSignals());
}

TerminationSignals::~TerminationSignals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

base::Error TerminationSignals::Wait(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return err;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return base::Errorf("termination signals: %w", sysErr("eventfd"));
  base::Error result;
  {
    base::OnDoneGuard guard(ctx, [wake] {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    });
    for (;;) {
      pollfd fds[2] = {{g_pipe[0], POLLIN, 0}, {wake, POLLIN, 0}};
      int rc = ::poll(fds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        result = base::Errorf("termination signals: %w", sysErr("poll"));
        break;
      }
      if (fds[0].revents & POLLIN) {
        char buf[64];
        while (::read(g_pipe[0], buf, sizeof buf) > 0) {
        }
        break;
      }
      if (fds[1].revents & POLLIN) {
        result = ctx.Err();
        break;
      }
    }
    guard.Stop();  // waits for a call in progress, so wake is no longer used after it
  }
  ::close(wake);
  return result;
}

base::Result<std::unique_ptr<StdioStream>> StdioStream::Open(int in, int out) {
  for (int fd : {in, out}) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      return base::Fail(base::Errorf("stdio stream: %w", sysErr("fcntl")));
    }
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return base::Fail(base::Errorf("stdio stream: %w", sysErr("eventfd")));
  return std::unique_ptr<StdioStream>(new StdioStream(in, out, wake));
}

StdioStream::~StdioStream() {
  ::close(in_);
  ::close(out_);
  ::close(wake_);
}

void StdioStream::Close() {
  if (closed_.exchange(true)) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

base::Result<size_t> StdioStream::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (closed_.load()) return base::Fail(net::ErrClosed);
    ssize_t n = ::read(in_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return base::Fail(net::ErrEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return base::Fail(sysErr("read stdin"));
    pollfd fds[2] = {{in_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return base::Fail(sysErr("poll stdin"));
  }
}

base::Error StdioStream::Write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    if (closed_.load()) return net::ErrClosed;
    ssize_t n = ::write(out_, data.data(), data.size());
    if (n > 0) {
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return sysErr("write stdout");
    pollfd fds[2] = {{out_, POLLOUT, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return sysErr("poll stdout");
  }
  return {};
}

}  // namespace kestrova::daemon
