// Plain X windows for tests of window tracking: top-level or child, mapped or not yet, moved,
// focused and destroyed on demand, each step finished on the server before the call returns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/x11/display.h"

namespace kestrova::x11 {

class PlainWindow {
 public:
  // A w×h window at (x, y) of its parent (the root window when parent is 0), on a connection
  // of its own, mapped when map is set.
  static base::Result<std::unique_ptr<PlainWindow>> Create(int x, int y, int w, int h, bool map,
                                                           uintptr_t parent = 0,
                                                           const std::string& display = "");
  ~PlainWindow();  // destroys the window unless Destroy did
  PlainWindow(const PlainWindow&) = delete;
  PlainWindow& operator=(const PlainWindow&) = delete;

  uintptr_t id() const { return win_; }
  void Map();
  void Move(int x, int y);
  void Resize(int w, int h);
  // Takes the window child (of any client) in as a reparenting window manager frames one: child
  // goes into this window at (x, y), marked as the client window it manages (WM_STATE normal),
  // and back to the root window should this connection close.
  void Adopt(uintptr_t child, int x, int y);
  // Gives the window the input focus.
  void Focus();
  void Destroy();

 private:
  PlainWindow() = default;
  std::unique_ptr<Display::Impl> c_;
  uintptr_t win_ = 0;
};

// Lets the keyboard focus follow the pointer (PointerRoot), as on a display without a window
// manager; finished on the server when it returns.
base::Error FocusFollowsPointer(const std::string& display = "");

}  // namespace kestrova::x11
