// A plain X client for tests: one borderless window that can be filled with a colour and given
// a cursor, so capture tests can change the screen and the pointer image on purpose.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/x11/display.h"

namespace kestrova::x11 {

class TestWindow {
 public:
  // Maps a w×h window at (x, y) of the root window, filled black, above everything else.
  static base::Result<std::unique_ptr<TestWindow>> Open(int x, int y, int w, int h,
                                                        const std::string& display = "");
  ~TestWindow();
  // Fills a rectangle of the window with the colour 0xRRGGBB and waits until the server did it.
  void Fill(int x, int y, int w, int h, uint32_t rgb);
  // Gives the window a cursor of the standard cursor font (for example 58 = hand) or a 2×2
  // cursor made from a bitmap (shape -1), and moves the pointer into the window.
  void SetCursor(int shape);
  // Moves the pointer to root coordinates (x, y).
  void MovePointer(int x, int y);
  // Moves the window.
  void Move(int x, int y);

 private:
  TestWindow() = default;
  std::unique_ptr<Display> dpy_;
  unsigned long win_ = 0;
  unsigned long cursor_ = 0;
  int x_ = 0, y_ = 0;
};

// A display server of a test's own (so that drawing, pointer moves and monitor changes of one
// test never reach another running in parallel), started through scripts/fixtures.sh in a
// fresh folder and stopped by its PID when destroyed. Needs KESTROVA_SOURCE_DIR.
class PrivateXServer {
 public:
  // kind is "x11" or "x11-noshm". Sets DISPLAY for the process to the new server.
  static base::Result<std::unique_ptr<PrivateXServer>> Start(const std::string& kind = "x11");
  ~PrivateXServer();
  const std::string& display() const { return display_; }

 private:
  PrivateXServer() = default;
  std::string kind_, dir_, display_, old_display_;
};

// What the server knows of a window of any client: whether it is viewable, and its rectangle
// in root-window pixels.
struct WindowGeometry {
  bool viewable = false;
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const WindowGeometry&) const = default;
};
// Fails with "x11: query window %#x: X error %d" when the window does not exist.
base::Result<WindowGeometry> QueryWindow(uint64_t xid, const std::string& display = "");
// Unmaps a window of any client, as a window manager does when the user minimises it.
base::Error UnmapWindow(uint64_t xid, const std::string& display = "");
// Asks the top-level window titled title (WM_NAME) to close, as a window manager's close button
// does (WM_DELETE_WINDOW). Returns whether such a window was there; display errors fail.
base::Result<bool> CloseWindowTitled(const std::string& title, const std::string& display = "");

// Sees the bells rung on the display (the keyboard extension's bell notifications) from its
// opening on.
class BellWatch {
 public:
  static base::Result<std::unique_ptr<BellWatch>> Open(const std::string& display = "");
  ~BellWatch();
  BellWatch(const BellWatch&) = delete;
  BellWatch& operator=(const BellWatch&) = delete;
  // Waits up to timeout_ms for a bell not seen by an earlier call; true when one rang.
  bool Wait(int timeout_ms);

 private:
  BellWatch() = default;
  std::unique_ptr<Display::Impl> c_;
  int event_base_ = 0;
};

// Runs a command line through the shell with DISPLAY as it is; returns its exit status.
int RunCommand(const std::string& cmd);

}  // namespace kestrova::x11
