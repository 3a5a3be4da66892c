#include "platform/x11/keygrab.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "platform/x11/ownconn.h"

namespace kestrova::x11 {

const base::Error ErrGrabRefused = base::Error::New("x11: keyboard grab refused");

namespace {

const char* GrabStatusText(int status) {
  switch (status) {
    case AlreadyGrabbed:
      return "another client holds the keyboard";
    case GrabNotViewable:
      return "the window is not viewable";
    case GrabFrozen:
      return "the keyboard is frozen by another grab";
    case GrabInvalidTime:
      return "invalid time";
    default:
      return "unknown status";
  }
}

}  // namespace

base::Result<std::unique_ptr<KeyboardGrab>> KeyboardGrab::Open(const std::string& display) {
  auto d = internal::OpenConn(display);
  if (!d) return base::Fail(d.error());
  std::unique_ptr<KeyboardGrab> g(new KeyboardGrab());
  g->dpy_ = std::move(*d);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "pipe2"));
  }
  g->wake_r_ = fds[0];
  g->wake_w_ = fds[1];
  g->tasks_ = std::make_unique<base::TaskGroup>();
  KeyboardGrab* self = g.get();
  g->tasks_->Go([self](const base::Context& ctx) { return self->Drain(ctx); });
  return g;
}

KeyboardGrab::~KeyboardGrab() {
  Release();
  if (tasks_) {
    tasks_->Cancel();
    const char b = 1;
    (void)!write(wake_w_, &b, 1);  // not an error: only a wake-up
    base::IgnoreError(tasks_->Wait(), "the drain ends with the connection");
  }
  internal::CloseConn(dpy_);
  if (wake_r_ >= 0) close(wake_r_);
  if (wake_w_ >= 0) close(wake_w_);
}

base::Error KeyboardGrab::Grab(uint64_t window) {
  std::lock_guard l(mu_);
  if (dpy_->lost.load()) return base::Error::New("x11: display connection lost");
  ::Display* dpy = dpy_->dpy;
  int status = GrabSuccess;
  const int xerr = internal::Trap(dpy, [&] {
    status = XGrabKeyboard(dpy, static_cast<::Window>(window), False, GrabModeAsync, GrabModeAsync,
                           CurrentTime);
  });
  if (xerr != 0) {
    held_ = 0;
    return base::Errorf("x11: keyboard grab on window 0x%x: X error %d", window, xerr);
  }
  if (status != GrabSuccess) {
    held_ = 0;
    return base::Errorf("%w: %s", ErrGrabRefused, GrabStatusText(status));
  }
  held_ = window;
  return {};
}

void KeyboardGrab::Release() {
  std::lock_guard l(mu_);
  if (held_ == 0 || dpy_->lost.load()) {
    held_ = 0;
    return;
  }
  XUngrabKeyboard(dpy_->dpy, CurrentTime);
  XSync(dpy_->dpy, False);
  held_ = 0;
}

uint64_t KeyboardGrab::Held() const {
  std::lock_guard l(mu_);
  return held_;
}

base::Error KeyboardGrab::Drain(const base::Context& ctx) {
  const int fd = ConnectionNumber(dpy_->dpy);
  while (!ctx.Done()) {
    {
      std::lock_guard l(mu_);
      if (dpy_->lost.load()) return {};
      while (XPending(dpy_->dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy_->dpy, &ev);
      }
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_r_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (fds[1].revents & POLLIN) return {};
    if (fds[0].revents & (POLLERR | POLLHUP)) return {};
  }
  return {};
}

}  // namespace kestrova::x11
