#include "platform/x11/eventwindow.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>

#include <chrono>
#include <vector>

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

namespace {

// Whether events are queued once the server has answered what was sent, waiting at most wait
// for the first.
bool eventsPending(::Display* dpy, base::Duration wait) {
  XSync(dpy, False);
  if (XPending(dpy) > 0) return true;
  pollfd p{ConnectionNumber(dpy), POLLIN, 0};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  return poll(&p, 1, static_cast<int>(ms)) > 0;
}

}  // namespace

void EventWindow::Focus() {
  ::Display* dpy = dpy_->impl_->dpy;
  XSetInputFocus(dpy, win_, RevertToParent, CurrentTime);
  XSync(dpy, False);
}

void EventWindow::Read(base::Duration wait) {
  ::Display* dpy = dpy_->impl_->dpy;
  if (!eventsPending(dpy, wait)) return;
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

base::Result<std::unique_ptr<KeyWatch>> KeyWatch::Open(unsigned long window,
                                                       const std::string& display) {
  auto d = Display::Open(display);
  if (!d) return base::Fail(d.error());
  std::unique_ptr<KeyWatch> t(new KeyWatch());
  t->dpy_ = std::move(*d);
  t->win_ = window;
  ::Display* dpy = t->dpy_->impl_->dpy;
  int ev = 0, evErr = 0;
  int major = 2, minor = 0;
  const bool xi = XQueryExtension(dpy, "XInputExtension", &t->xi_opcode_, &ev, &evErr) != 0 &&
                  XIQueryVersion(dpy, &major, &minor) == Success;
  if (!xi) t->xi_opcode_ = 0;
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_KeyPress);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  // A key goes to the window under the pointer when that lies inside the focused one: the
  // window's descendants are watched too.
  std::vector<::Window> todo{window};
  while (!todo.empty()) {
    const ::Window w = todo.back();
    todo.pop_back();
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    // The window's own client takes its keys through the input extension, and a key delivered
    // there goes to no core client of the same window: both kinds are watched.
    const int err = internal::Trap(dpy, [&] {
      XSelectInput(dpy, w, KeyPressMask);
      if (xi) XISelectEvents(dpy, w, &mask, 1);
      if (XQueryTree(dpy, w, &root, &parent, &children, &n) == 0) n = 0;
    });
    if (err != 0 && w == window) {
      if (children != nullptr) XFree(children);
      return base::Fail(base::Errorf("x11: watch window %#x: X error %d", window, err));
    }
    if (err == 0) t->watched_.push_back(w);
    for (unsigned i = 0; i < n; ++i) todo.push_back(children[i]);
    if (children != nullptr) XFree(children);
  }
  return t;
}

KeyWatch::~KeyWatch() {
  if (!dpy_ || dpy_->Lost()) return;
  ::Display* dpy = dpy_->impl_->dpy;
  // The windows may have gone already; nothing is left to undo then.
  unsigned char none[XIMaskLen(XI_LASTEVENT)] = {};
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof none), none};
  internal::Trap(dpy, [&] {
    for (::Window w : watched_) {
      XSelectInput(dpy, w, NoEventMask);
      if (xi_opcode_ != 0) XISelectEvents(dpy, w, &mask, 1);
    }
  });
}

base::Error KeyWatch::Focus() {
  ::Display* dpy = dpy_->impl_->dpy;
  const int err =
      internal::Trap(dpy, [&] { XSetInputFocus(dpy, win_, RevertToParent, CurrentTime); });
  if (err != 0) return base::Errorf("x11: focus window %#x: X error %d", win_, err);
  return {};
}

bool KeyWatch::Focused() {
  ::Display* dpy = dpy_->impl_->dpy;
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  return focus == win_;
}

void KeyWatch::Read(base::Duration wait) {
  ::Display* dpy = dpy_->impl_->dpy;
  if (!eventsPending(dpy, wait)) return;
  while (XPending(dpy) > 0) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == KeyPress) ++presses_;
    if (ev.type == GenericEvent && ev.xcookie.extension == xi_opcode_ && xi_opcode_ != 0 &&
        XGetEventData(dpy, &ev.xcookie)) {
      if (ev.xcookie.evtype == XI_KeyPress) ++presses_;
      XFreeEventData(dpy, &ev.xcookie);
    }
  }
}

}  // namespace kestrova::x11
