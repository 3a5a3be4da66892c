#include "platform/overlaywin/clickwindow.h"

#include <poll.h>

#include <chrono>

#include "platform/x11/ownconn.h"

namespace kestrova::overlaywin {

base::Result<std::unique_ptr<ClickWindow>> ClickWindow::Create(int x, int y, int w, int h,
                                                               uint32_t rgb,
                                                               const std::string& display) {
  auto c = x11::internal::OpenConn(display);
  if (!c) return base::Fail(c.error());
  std::unique_ptr<ClickWindow> cw(new ClickWindow());
  cw->c_ = std::move(*c);
  ::Display* dpy = cw->c_->dpy;
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = rgb;
  a.event_mask = ButtonPressMask | ExposureMask;
  cw->win_ = XCreateWindow(dpy, cw->c_->root, x, y, static_cast<unsigned>(w),
                           static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XMapRaised(dpy, cw->win_);
  XSync(dpy, False);
  // The server paints the background when it shows the window: wait for that.
  for (int i = 0; i < 200; ++i) {
    XEvent ev;
    if (XCheckTypedWindowEvent(dpy, cw->win_, Expose, &ev)) break;
    ::poll(nullptr, 0, 5);
  }
  if (cw->c_->lost.load()) return base::Fail(base::Error::New("x11: display connection lost"));
  return cw;
}

ClickWindow::~ClickWindow() {
  if (c_ && win_ != 0 && !c_->lost.load()) XDestroyWindow(c_->dpy, win_);
  x11::internal::CloseConn(c_);
}

void ClickWindow::Focus() {
  XSetInputFocus(c_->dpy, win_, RevertToParent, CurrentTime);
  XSync(c_->dpy, False);
}

std::optional<std::pair<int, int>> ClickWindow::WaitClick(base::Duration timeout) {
  ::Display* dpy = c_->dpy;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == ButtonPress) return std::pair{ev.xbutton.x, ev.xbutton.y};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || c_->lost.load()) return std::nullopt;
    pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left.count()));
  }
}

}  // namespace kestrova::overlaywin
