// The client window a key pressed now would reach, for the rules that keep injected keys from
// the program's protected windows. Those rules name client windows, so a window manager's frame
// or the root window standing for "wherever the pointer is" must be taken to the client behind
// it before they are asked.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <vector>

#include "base/format.h"
#include "platform/x11/display_impl.h"
#include "platform/x11/xtest.h"

namespace kestrova::x11 {

const base::Error ErrFocusUnknown =
    base::Error::New("x11: the window that takes the keys cannot be told");

namespace {

// Window nesting followed at most, up or down.
constexpr int kKeyTargetMaxDepth = 64;
// Levels below a top-level window searched for the client inside a frame. Window managers hold
// the client one or two levels below their frame; the bound keeps an application with a deep
// tree of its own, on a display without a window manager, from costing two round trips per
// window on every key.
constexpr int kFramedClientDepth = 4;

// Whether w carries WM_STATE, which a window manager puts on each client window it manages.
bool HasClientState(::Display* dpy, ::Window w, Atom wm_state) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(dpy, w, wm_state, 0, 0, False, AnyPropertyType, &type,
                                        &format, &n, &after, &data);
  if (data) XFree(data);
  return status == Success && type != None;
}

// Appends w and its ancestors up to the child of the root window that holds it; false when a
// window of the chain cannot be read.
bool AppendUpToTop(::Display* dpy, ::Window w, std::vector<::Window>* path) {
  ::Window cur = w;
  for (int depth = 0; depth < kKeyTargetMaxDepth; ++depth) {
    path->push_back(cur);
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    const Status ok = XQueryTree(dpy, cur, &root, &parent, &children, &n);
    if (children) XFree(children);
    if (ok == 0) return false;
    if (parent == root || parent == None) return true;
    cur = parent;
  }
  return false;
}

// Appends the windows under the pointer strictly inside from, from's child first and the deepest
// last: nothing when the pointer is on from itself or outside it. The server answers from the
// window the pointer's events go to, so input shapes and input-only windows count as they do
// for a key. False when the pointer is on another screen or a window cannot be read.
bool AppendUnderPointer(::Display* dpy, ::Window from, std::vector<::Window>* out) {
  ::Window cur = from;
  for (int depth = 0; depth < kKeyTargetMaxDepth; ++depth) {
    ::Window root = 0, child = None;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(dpy, cur, &root, &child, &rx, &ry, &wx, &wy, &mask)) return false;
    if (child == None) return true;
    out->push_back(child);
    cur = child;
  }
  return false;
}

// The client inside top, a top-level window none of whose windows on the key's way carries
// WM_STATE: a frame's client is the one window with WM_STATE on the shallowest level that has
// any; a window without a window manager has none and is its own client.
base::Result<::Window> ClientInside(::Display* dpy, ::Window top, Atom wm_state) {
  std::vector<::Window> level{top};
  for (int depth = 0; depth <= kFramedClientDepth && !level.empty(); ++depth) {
    std::vector<::Window> clients, next;
    for (::Window w : level) {
      if (HasClientState(dpy, w, wm_state)) clients.push_back(w);
      ::Window root = 0, parent = 0, *children = nullptr;
      unsigned n = 0;
      if (XQueryTree(dpy, w, &root, &parent, &children, &n) != 0) {
        next.insert(next.end(), children, children + n);
      }
      if (children) XFree(children);
    }
    if (clients.size() == 1) return clients[0];
    if (clients.size() > 1) {
      return base::Fail(
          base::Errorf("%w: %d clients in window %#x", ErrFocusUnknown, clients.size(), top));
    }
    level = std::move(next);
  }
  return top;
}

// The client window the next key goes to, as the server routes it: to the window under the
// pointer when the focus follows the pointer or the pointer lies inside the focused window,
// else to the focused window; 0 when to none. X errors are the caller's to trap.
base::Result<::Window> KeyTarget(::Display* dpy, ::Window root) {
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  if (focus == None) return ::Window{0};
  const bool follows = focus == PointerRoot || focus == root;
  const ::Window from = follows ? root : focus;
  std::vector<::Window> under;
  if (!AppendUnderPointer(dpy, from, &under)) {
    if (follows) {
      return base::Fail(base::Errorf("%w: the pointer is not on this screen", ErrFocusUnknown));
    }
    under.clear();  // the focused window takes the key
  }
  // The window the key goes to first, then its ancestors up to the top-level window.
  std::vector<::Window> path(under.rbegin(), under.rend());
  if (follows) {
    if (path.empty()) return ::Window{0};  // the pointer is on the root window
  } else if (!AppendUpToTop(dpy, from, &path)) {
    return base::Fail(base::Errorf("%w: window %#x went away", ErrFocusUnknown, from));
  }
  const Atom wm_state = XInternAtom(dpy, "WM_STATE", False);
  for (::Window w : path) {
    if (HasClientState(dpy, w, wm_state)) return w;
  }
  return ClientInside(dpy, path.back(), wm_state);
}

// _NET_ACTIVE_WINDOW of the root window; 0 when no window manager publishes it.
::Window ActiveWindow(::Display* dpy, ::Window root) {
  // Xlib keeps interned atoms, so asking again costs no round trip.
  const Atom active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  ::Window found = 0;
  if (XGetWindowProperty(dpy, root, active, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                         &data) == Success &&
      data != nullptr && type == XA_WINDOW && format == 32 && n == 1) {
    found = static_cast<::Window>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data) XFree(data);
  return found;
}

}  // namespace

base::Result<::Window> internal::ForegroundWindow(::Display* dpy, ::Window root) {
  if (const ::Window active = ActiveWindow(dpy, root); active != 0) return active;
  base::Result<::Window> target = ::Window{0};
  // A window that goes away while the way is followed leaves a gap in it: trapped as a whole.
  const int code = internal::Trap(dpy, [&] { target = KeyTarget(dpy, root); });
  if (code != 0) return base::Fail(base::Errorf("%w: X error %d", ErrFocusUnknown, code));
  return target;
}

}  // namespace kestrova::x11
