#include "platform/x11/eventwindow.h"

#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>

#include "platform/x11/display_impl.h"

namespace kestrova::x11 {
namespace {

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The character of a key symbol: Latin-1 symbols are their own code points, Unicode symbols
// carry theirs; others (modifiers, function keys) give none.
uint32_t charOf(KeySym sym) {
  if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF))
    return static_cast<uint32_t>(sym);
  if ((sym & 0xFF000000) == 0x01000000) return static_cast<uint32_t>(sym & 0x00FFFFFF);
  return 0;
}

}  // namespace

base::Result<std::unique_ptr<EventWindow>> EventWindow::Open(int x, int y, int w, int h,
                                                             const std::string& display) {
  auto d = Display::Open(display);
  if (!d) return base::Fail(d.error());
  std::unique_ptr<EventWindow> t(new EventWindow());
  t->dpy_ = std::move(*d);
  ::Display* dpy = t->dpy_->impl_->dpy;
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = WhitePixel(dpy, DefaultScreen(dpy));
  attrs.event_mask = KeyPressMask | ButtonPressMask;
  t->win_ = XCreateWindow(dpy, t->dpy_->impl_->root, x, y, static_cast<unsigned>(w),
                          static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
  XMapRaised(dpy, t->win_);
  XSync(dpy, False);
  XSetInputFocus(dpy, t->win_, RevertToParent, CurrentTime);
  XSync(dpy, False);
  return t;
}

EventWindow::~EventWindow() {
  if (!dpy_ || dpy_->Lost()) return;
  ::Display* dpy = dpy_->impl_->dpy;
  XDestroyWindow(dpy, win_);
  XSync(dpy, False);
}

void EventWindow::Read(base::Duration wait) {
  ::Display* dpy = dpy_->impl_->dpy;
  XSync(dpy, False);
  if (XPending(dpy) == 0) {
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    if (poll(&p, 1, static_cast<int>(ms)) <= 0) return;
  }
  while (XPending(dpy) > 0) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    switch (ev.type) {
      case KeyPress: {
        // The server's mapping of the key now, not a cache: a cache learns of a spare keycode's
        // new symbol only from a notification that may come after the key.
        int per = 0;
        KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(ev.xkey.keycode), 1, &per);
        KeySym sym = NoSymbol;
        if (syms != nullptr && per > 0) {
          sym = syms[0];
          if ((ev.xkey.state & ShiftMask) != 0 && per > 1 && syms[1] != NoSymbol) sym = syms[1];
        }
        if (syms != nullptr) XFree(syms);
        if (uint32_t cp = charOf(sym)) appendUTF8(text_, cp);
        break;
      }
      case ButtonPress:
        clicks_.push_back(
            {static_cast<int>(ev.xbutton.button), ev.xbutton.x_root, ev.xbutton.y_root});
        break;
    }
  }
}

}  // namespace kestrova::x11
