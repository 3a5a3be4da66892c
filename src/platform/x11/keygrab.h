// An active keyboard grab on one window, over a connection of its own: while it holds, every
// key event goes to this program alone, so neither the window's owner nor the window manager
// acts on a shortcut. Key events are watched elsewhere (raw input events reach their watchers
// through the grab); the grab's own copies are read and thrown away on the grab's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/task.h"
#include "platform/x11/display.h"

namespace kestrova::x11 {

// "x11: keyboard grab refused: %s" with the server's reason.
extern const base::Error ErrGrabRefused;

class KeyboardGrab {
 public:
  // Fails with "x11: cannot open display %q".
  static base::Result<std::unique_ptr<KeyboardGrab>> Open(const std::string& display = "");
  // Releases the grab.
  ~KeyboardGrab();
  KeyboardGrab(const KeyboardGrab&) = delete;
  KeyboardGrab& operator=(const KeyboardGrab&) = delete;

  // Grabs the keyboard on window (replacing a grab held before). Fails wrapping ErrGrabRefused
  // when another client holds the keyboard or the window is not viewable, or with the X
  // error of a window that does not exist.
  base::Error Grab(uint64_t window);
  // Releases the grab; nothing when none is held.
  void Release();
  // The window the grab holds, 0 for none.
  uint64_t Held() const;

 private:
  KeyboardGrab() = default;
  base::Error Drain(const base::Context& ctx);

  mutable std::mutex mu_;  // every Xlib call on the connection
  std::unique_ptr<Display::Impl> dpy_;
  uint64_t held_ = 0;
  int wake_r_ = -1, wake_w_ = -1;
  std::unique_ptr<base::TaskGroup> tasks_;
};

}  // namespace kestrova::x11
