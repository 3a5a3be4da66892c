#include "platform/x11/testwindow.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "base/format.h"
#include "platform/x11/display_impl.h"
#include "platform/x11/ownconn.h"

namespace kestrova::x11 {

base::Result<std::unique_ptr<TestWindow>> TestWindow::Open(int x, int y, int w, int h,
                                                           const std::string& display) {
  auto d = Display::Open(display);
  if (!d) return base::Fail(d.error());
  std::unique_ptr<TestWindow> t(new TestWindow());
  t->dpy_ = std::move(*d);
  ::Display* dpy = t->dpy_->impl_->dpy;
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = BlackPixel(dpy, DefaultScreen(dpy));
  t->win_ = XCreateWindow(dpy, t->dpy_->impl_->root, x, y, static_cast<unsigned>(w),
                          static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(dpy, t->win_);
  XSync(dpy, False);
  t->x_ = x;
  t->y_ = y;
  return t;
}

TestWindow::~TestWindow() {
  if (!dpy_ || dpy_->Lost()) return;
  ::Display* dpy = dpy_->impl_->dpy;
  XDestroyWindow(dpy, win_);
  if (cursor_) XFreeCursor(dpy, cursor_);
  XSync(dpy, False);
}

void TestWindow::Fill(int x, int y, int w, int h, uint32_t rgb) {
  ::Display* dpy = dpy_->impl_->dpy;
  GC gc = XCreateGC(dpy, win_, 0, nullptr);
  XSetForeground(dpy, gc, rgb);
  XFillRectangle(dpy, win_, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XFreeGC(dpy, gc);
  XSync(dpy, False);
}

void TestWindow::SetCursor(int shape) {
  ::Display* dpy = dpy_->impl_->dpy;
  if (cursor_) XFreeCursor(dpy, cursor_);
  if (shape >= 0) {
    cursor_ = XCreateFontCursor(dpy, static_cast<unsigned>(shape));
  } else {
    static const char bits[] = {0x03, 0x03};
    Pixmap pm = XCreateBitmapFromData(dpy, win_, bits, 2, 2);
    XColor fg{}, bg{};
    fg.red = fg.green = fg.blue = 0xFFFF;
    cursor_ = XCreatePixmapCursor(dpy, pm, pm, &fg, &bg, 0, 0);
    XFreePixmap(dpy, pm);
  }
  XDefineCursor(dpy, win_, cursor_);
  XWarpPointer(dpy, None, win_, 0, 0, 0, 0, 5, 5);
  XSync(dpy, False);
}

void TestWindow::MovePointer(int x, int y) {
  ::Display* dpy = dpy_->impl_->dpy;
  XWarpPointer(dpy, None, dpy_->impl_->root, 0, 0, 0, 0, x, y);
  XSync(dpy, False);
}

void TestWindow::Move(int x, int y) {
  ::Display* dpy = dpy_->impl_->dpy;
  XMoveWindow(dpy, win_, x, y);
  XSync(dpy, False);
  x_ = x;
  y_ = y;
}

base::Result<std::unique_ptr<PrivateXServer>> PrivateXServer::Start(const std::string& kind) {
  const char* src = std::getenv("KESTROVA_SOURCE_DIR");
  if (src == nullptr) return base::Fail(base::Error::New("KESTROVA_SOURCE_DIR is not set"));
  char tmpl[] = "/tmp/kestrova-xvfb-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return base::Fail(base::Error::FromErrno(errno, "mkdtemp"));
  std::unique_ptr<PrivateXServer> s(new PrivateXServer());
  s->kind_ = kind;
  s->dir_ = tmpl;
  const char* old = std::getenv("DISPLAY");
  s->old_display_ = old ? old : "";
  const std::string script = std::string(src) + "/scripts/fixtures.sh";
  if (RunCommand(script + " start " + kind + " " + s->dir_) != 0) {
    return base::Fail(base::Error::New("cannot start a private X server"));
  }
  std::ifstream in(s->dir_ + "/" + kind + ".env");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("DISPLAY=", 0) == 0) s->display_ = line.substr(8);
  }
  if (s->display_.empty()) return base::Fail(base::Error::New("private X server left no display"));
  setenv("DISPLAY", s->display_.c_str(), 1);
  return s;
}

PrivateXServer::~PrivateXServer() {
  const char* src = std::getenv("KESTROVA_SOURCE_DIR");
  if (src != nullptr && !dir_.empty()) {
    // not an error: best effort cleanup of a test window
    (void)RunCommand(std::string(src) + "/scripts/fixtures.sh stop " + kind_ + " " + dir_);
    // not an error: a folder made by mkdtemp: no shell-special characters
    (void)RunCommand("rm -rf " + dir_);
  }
  if (old_display_.empty()) {
    unsetenv("DISPLAY");
  } else {
    setenv("DISPLAY", old_display_.c_str(), 1);
  }
}

base::Result<WindowGeometry> QueryWindow(uint64_t xid, const std::string& display) {
  auto c = internal::OpenConn(display);
  if (!c) return base::Fail(c.error());
  ::Display* dpy = (*c)->dpy;
  WindowGeometry g;
  bool ok = false;
  const int code = internal::Trap(dpy, [&] {
    XWindowAttributes a{};
    ::Window child = 0;
    ok = XGetWindowAttributes(dpy, static_cast<::Window>(xid), &a) != 0 &&
         XTranslateCoordinates(dpy, static_cast<::Window>(xid), (*c)->root, 0, 0, &g.x, &g.y,
                               &child) != 0;
    g.viewable = a.map_state == IsViewable;
    g.w = a.width;
    g.h = a.height;
  });
  internal::CloseConn(*c);
  if (code != 0 || !ok) {
    return base::Fail(base::Errorf("x11: query window %#x: X error %d", xid, code));
  }
  return g;
}

base::Error UnmapWindow(uint64_t xid, const std::string& display) {
  auto c = internal::OpenConn(display);
  if (!c) return c.error();
  ::Display* dpy = (*c)->dpy;
  const int code = internal::Trap(dpy, [&] {
    XUnmapWindow(dpy, static_cast<::Window>(xid));
    XSync(dpy, False);
  });
  internal::CloseConn(*c);
  if (code != 0) return base::Errorf("x11: unmap window %#x: X error %d", xid, code);
  return {};
}

base::Result<bool> CloseWindowTitled(const std::string& title, const std::string& display) {
  auto c = internal::OpenConn(display);
  if (!c) return base::Fail(c.error());
  ::Display* dpy = (*c)->dpy;
  const Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  const Atom del = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  bool found = false;
  const int code = internal::Trap(dpy, [&] {
    ::Window root = 0, parent = 0;
    ::Window* kids = nullptr;
    unsigned n = 0;
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &kids, &n) == 0) return;
    for (unsigned i = 0; i < n && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(dpy, kids[i], &name) == 0 || name == nullptr) continue;
      if (title == name) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = kids[i];
        ev.xclient.message_type = protocols;
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(del);
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy, kids[i], False, NoEventMask, &ev);
        found = true;
      }
      XFree(name);
    }
    if (kids != nullptr) XFree(kids);
    XSync(dpy, False);
  });
  internal::CloseConn(*c);
  // A window that went away while it was looked at is an X error, not a display failure.
  if (code != 0 && !found) return false;
  return found;
}

base::Result<std::unique_ptr<BellWatch>> BellWatch::Open(const std::string& display) {
  auto c = internal::OpenConn(display);
  if (!c) return base::Fail(c.error());
  std::unique_ptr<BellWatch> w(new BellWatch());
  w->c_ = std::move(*c);
  ::Display* dpy = w->c_->dpy;
  int opcode = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(dpy, &opcode, &w->event_base_, &error_base, &major, &minor) ||
      !XkbSelectEvents(dpy, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask)) {
    return base::Fail(base::Error::New("x11: the display has no keyboard extension"));
  }
  XSync(dpy, False);
  return w;
}

BellWatch::~BellWatch() { internal::CloseConn(c_); }

bool BellWatch::Wait(int timeout_ms) {
  ::Display* dpy = c_->dpy;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == event_base_ &&
          reinterpret_cast<XkbAnyEvent*>(&ev)->xkb_type == XkbBellNotify) {
        return true;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || c_->lost.load()) return false;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    // Events, an interruption or the time-out: each leads back to the checks above.
    // not an error: readiness is rechecked by the loop
    (void)poll(&p, 1, static_cast<int>(left.count()));
  }
}

int RunCommand(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace kestrova::x11
