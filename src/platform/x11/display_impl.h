// Xlib state shared by the files of this package.
#pragma once

#include <X11/Xlib.h>

#include <atomic>

#include "platform/x11/display.h"

namespace kestrova::x11 {

struct Display::Impl {
  ::Display* dpy = nullptr;
  ::Window root = 0;
  std::atomic<bool> lost{false};
};

namespace internal {
// Runs f and reports the X error code of the first error its requests caused on this thread
// (0 for none). Synchronises with the server before returning.
int TrapErrors(::Display* dpy, void (*f)(void*), void* arg);
template <class F>
int Trap(::Display* dpy, F&& f) {
  return TrapErrors(
      dpy, [](void* p) { (*static_cast<F*>(p))(); }, &f);
}
// The window that has the focus: _NET_ACTIVE_WINDOW when a window manager publishes it, else
// the top-level window holding the input focus; 0 when none.
::Window ForegroundWindow(::Display* dpy, ::Window root);
}  // namespace internal

}  // namespace kestrova::x11
