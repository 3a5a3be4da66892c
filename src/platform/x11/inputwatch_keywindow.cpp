#include "platform/x11/inputwatch_keywindow.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>

#include "platform/x11/inputwatch.h"
#include "platform/x11/ownconn.h"

namespace kestrova::x11 {

base::Result<std::unique_ptr<KeyWindow>> KeyWindow::Open(const std::string& display) {
  auto c = internal::OpenConn(display);
  if (!c) return base::Fail(c.error());
  std::unique_ptr<KeyWindow> k(new KeyWindow());
  k->c_ = std::move(*c);
  ::Display* dpy = k->c_->dpy;
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.event_mask = KeyPressMask | KeyReleaseMask;
  k->win_ = XCreateWindow(dpy, k->c_->root, 0, 0, 64, 64, 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
  XMapRaised(dpy, k->win_);
  XSync(dpy, False);
  XSetInputFocus(dpy, k->win_, RevertToPointerRoot, CurrentTime);
  XSync(dpy, False);
  if (k->c_->lost.load()) return base::Fail(base::Error::New("x11: display connection lost"));
  return k;
}

KeyWindow::~KeyWindow() {
  if (c_ && !c_->lost.load() && win_ != 0) {
    XDestroyWindow(c_->dpy, win_);
    XSync(c_->dpy, False);
  }
  internal::CloseConn(c_);
}

void KeyWindow::Drain() {
  ::Display* dpy = c_->dpy;
  while (!c_->lost.load() && XPending(dpy) > 0) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type != KeyPress) continue;
    uint32_t vk = 0;
    for (int level : {0, 1}) {
      const KeySym ks = XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(ev.xkey.keycode), 0, level);
      vk = VirtualKeyForKeysym(ks).vk;
      if (vk != 0) break;
    }
    pressed_.push_back(vk);
  }
}

bool KeyWindow::WaitForPress(const base::Context& ctx, uint32_t vk) {
  for (;;) {
    Drain();
    if (std::find(pressed_.begin(), pressed_.end(), vk) != pressed_.end()) return true;
    if (ctx.Done() || c_->lost.load()) return false;
    // Short slices, so that the context's end is seen promptly.
    pollfd fd{ConnectionNumber(c_->dpy), POLLIN, 0};
    poll(&fd, 1, 20);
  }
}

}  // namespace kestrova::x11
