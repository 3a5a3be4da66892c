#include "platform/x11/securexserver.h"

#include <X11/Xauth.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "platform/x11/display_impl.h"
#include "platform/x11/ownconn.h"

extern char** environ;

namespace kestrova::x11 {
namespace {

constexpr char kXauthCookieName[] = "MIT-MAGIC-COOKIE-1";

// Writes one cookie entry: for display number on this host, or (number empty) for any display.
base::Error writeAuth(const std::filesystem::path& file, const std::string& number,
                      std::string& cookie) {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return base::Error::FromErrno(errno, "gethostname");
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error::FromErrno(errno, "create authority file");
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    ::close(fd);
    return base::Error::FromErrno(errno, "fdopen");
  }
  Xauth a{};
  a.family = number.empty() ? 65535 : 256;
  a.address = host;
  a.address_length = static_cast<unsigned short>(std::strlen(host));
  a.number = const_cast<char*>(number.data());
  a.number_length = static_cast<unsigned short>(number.size());
  a.name = const_cast<char*>(kXauthCookieName);
  a.name_length = static_cast<unsigned short>(std::strlen(kXauthCookieName));
  a.data = cookie.data();
  a.data_length = static_cast<unsigned short>(cookie.size());
  const bool ok = XauWriteAuth(f, &a) == 1;
  if (std::fclose(f) != 0 || !ok) return base::Error::New("write authority file");
  return {};
}

}  // namespace

base::Result<std::unique_ptr<SecureXServer>> SecureXServer::Start(int w, int h) {
  char tmpl[] = "/tmp/kestrova-xsecure-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return base::Fail(base::Error::FromErrno(errno, "mkdtemp"));
  std::unique_ptr<SecureXServer> s(new SecureXServer());
  s->dir_ = tmpl;
  s->auth_ = s->dir_ / "auth";
  std::string cookie(16, '\0');
  if (::getrandom(cookie.data(), cookie.size(), 0) != static_cast<ssize_t>(cookie.size())) {
    return base::Fail(base::Error::FromErrno(errno, "getrandom"));
  }
  // The server reads every cookie of the file whatever its display; clients look for their
  // display's, written once the number is known.
  if (base::Error err = writeAuth(s->auth_, "", cookie)) return base::Fail(err);

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno, "pipe"));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 3);
  std::vector<std::string> args = {
      "Xvfb",      "-displayfd", "3",        "-screen", "0",      base::Sprintf("%dx%dx24", w, h),
      "-nolisten", "tcp",        "-noreset", "-auth",   s->auth_, "-extension",
      "SECURITY"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawnp(&s->pid_, "Xvfb", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (rc != 0) {
    ::close(p[0]);
    s->pid_ = -1;
    return base::Fail(base::Error::FromErrno(rc, "start Xvfb"));
  }
  // The server reports its display number once it accepts connections.
  std::string number;
  for (;;) {
    pollfd fd{p[0], POLLIN, 0};
    if (::poll(&fd, 1, 20000) != 1) break;
    char c = 0;
    if (::read(p[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  ::close(p[0]);
  if (number.empty()) return base::Fail(base::Error::New("Xvfb did not start"));
  s->display_ = ":" + number;
  if (base::Error err = writeAuth(s->auth_, number, cookie)) return base::Fail(err);
  return s;
}

SecureXServer::~SecureXServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

base::Result<std::unique_ptr<ClickWindow>> ClickWindow::Open(int x, int y, int w, int h,
                                                             uint32_t rgb,
                                                             const std::string& display) {
  auto c = internal::OpenConn(display);
  if (!c) return base::Fail(c.error());
  std::unique_ptr<ClickWindow> k(new ClickWindow());
  k->c_ = std::move(*c);
  ::Display* dpy = k->c_->dpy;
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = rgb;
  attrs.event_mask = ButtonPressMask;
  k->win_ = XCreateWindow(dpy, k->c_->root, x, y, static_cast<unsigned>(w),
                          static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
  XMapRaised(dpy, k->win_);
  XClearWindow(dpy, k->win_);
  XSync(dpy, False);
  if (k->c_->lost.load()) return base::Fail(base::Error::New("x11: display connection lost"));
  return k;
}

ClickWindow::~ClickWindow() {
  if (c_ && !c_->lost.load() && win_ != 0) {
    XDestroyWindow(c_->dpy, win_);
    XSync(c_->dpy, False);
  }
  internal::CloseConn(c_);
}

std::optional<ClickWindow::Click> ClickWindow::WaitForClick(base::Duration limit) {
  ::Display* dpy = c_->dpy;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (!c_->lost.load() && XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == ButtonPress)
        return Click{static_cast<int>(ev.xbutton.button), ev.xbutton.x, ev.xbutton.y};
    }
    if (c_->lost.load() || std::chrono::steady_clock::now() >= end) return std::nullopt;
    pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
    ::poll(&fd, 1, 20);
  }
}

}  // namespace kestrova::x11
