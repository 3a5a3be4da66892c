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
// The per-connection I/O exit handler of every connection of this package (data: its Impl).
void MarkConnLost(::Display* dpy, void* impl);
template <class F>
int Trap(::Display* dpy, F&& f) {
  return TrapErrors(
      dpy, [](void* p) { (*static_cast<F*>(p))(); }, &f);
}
// The window that has the focus, as the rules about injected keys name it: _NET_ACTIVE_WINDOW
// when a window manager publishes it; else the client window a key pressed now would reach (the
// window under the pointer when the focus follows the pointer or the pointer is inside the
// focused window, else the focused window), taken to the nearest window at or above it that
// carries WM_STATE, or to the one client inside its frame. 0 when the key would reach no
// window; ErrFocusUnknown when it cannot be told (a frame holding several clients, a window
// that went away while it was read, the pointer on another screen).
base::Result<::Window> ForegroundWindow(::Display* dpy, ::Window root);
}  // namespace internal

}  // namespace kestrova::x11
