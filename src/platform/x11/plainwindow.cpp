#include "platform/x11/plainwindow.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/x11/ownconn.h"

namespace kestrova::x11 {

base::Result<std::unique_ptr<PlainWindow>> PlainWindow::Create(int x, int y, int w, int h, bool map,
                                                               uintptr_t parent,
                                                               const std::string& display) {
  auto c = internal::OpenConn(display);
  if (!c) return base::Fail(c.error());
  std::unique_ptr<PlainWindow> p(new PlainWindow());
  p->c_ = std::move(*c);
  ::Display* dpy = p->c_->dpy;
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = WhitePixel(dpy, DefaultScreen(dpy));
  p->win_ = XCreateWindow(dpy, parent != 0 ? parent : p->c_->root, x, y, static_cast<unsigned>(w),
                          static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel, &attrs);
  if (map) XMapRaised(dpy, p->win_);
  XSync(dpy, False);
  return p;
}

PlainWindow::~PlainWindow() {
  Destroy();
  internal::CloseConn(c_);
}

void PlainWindow::Map() {
  XMapRaised(c_->dpy, win_);
  XSync(c_->dpy, False);
}

void PlainWindow::Move(int x, int y) {
  XMoveWindow(c_->dpy, win_, x, y);
  XSync(c_->dpy, False);
}

void PlainWindow::Resize(int w, int h) {
  XResizeWindow(c_->dpy, win_, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XSync(c_->dpy, False);
}

void PlainWindow::Adopt(uintptr_t child, int x, int y) {
  const Atom wm_state = XInternAtom(c_->dpy, "WM_STATE", False);
  const unsigned long state[2] = {NormalState, None};  // normal, no icon window
  XChangeProperty(c_->dpy, child, wm_state, wm_state, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(state), 2);
  XAddToSaveSet(c_->dpy, child);
  XReparentWindow(c_->dpy, child, win_, x, y);
  XMapWindow(c_->dpy, child);
  XSync(c_->dpy, False);
}

void PlainWindow::Focus() {
  XSetInputFocus(c_->dpy, win_, RevertToPointerRoot, CurrentTime);
  XSync(c_->dpy, False);
}

void PlainWindow::Destroy() {
  if (win_ == 0 || !c_ || c_->lost.load()) return;
  XDestroyWindow(c_->dpy, win_);
  XSync(c_->dpy, False);
  win_ = 0;
}

base::Error FocusFollowsPointer(const std::string& display) {
  auto c = internal::OpenConn(display);
  if (!c) return c.error();
  XSetInputFocus((*c)->dpy, PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync((*c)->dpy, False);
  internal::CloseConn(*c);
  return {};
}

}  // namespace kestrova::x11
