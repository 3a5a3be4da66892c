// The native side of the annotation overlay: one window over the whole virtual desktop that
// lets every click through, never takes the focus and stays above other windows, an off-screen
// bitmap of the same size that shapes are drawn into, the message pump of the one thread that
// owns them, and the two probes of the desktop the draw gate needs (this process's visible
// top-level windows, and the process in front).
//
// Black is the transparent colour: only pixels drawn in another colour are ever shown, and
// everything shown has the constant opacity given to SetOpacity.
//
// Every call belongs to the owning thread, except Post, which any thread may call at any time
// between construction and destruction (also before Create and after Destroy).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kestrova::overlaywin {

// A rectangle in screen pixels, max exclusive.
struct Rect {
  int64_t MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;
  int64_t Width() const { return MaxX - MinX; }
  int64_t Height() const { return MaxY - MinY; }
  bool Empty() const { return MinX >= MaxX || MinY >= MaxY; }
  bool operator==(const Rect&) const = default;
};

struct Point {
  int64_t X = 0, Y = 0;
  bool operator==(const Point&) const = default;
};

// A colour as red + green × 256 + blue × 65536.
using ColorRef = uint32_t;
constexpr ColorRef RGB(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<ColorRef>(r) | (static_cast<ColorRef>(g) << 8) |
         (static_cast<ColorRef>(b) << 16);
}

// What woke the owning thread.
enum class Message : uint8_t {
  kTimer,          // the periodic timer fired
  kDisplayChange,  // the screen layout changed
  kHide,           // posted: hide now
  kClose,          // posted: end the window
  kQuit,           // the connection to the window system broke: nothing more will come
};

// One visible, not minimised, not hidden top-level window of this process.
struct NativeWindow {
  uintptr_t Handle = 0;  // the window the program made (not a window manager's frame)
  Rect Bounds;           // its outer bounds on the screen; meaningless unless BoundsKnown
  bool BoundsKnown = false;
};

// The process whose window is in front.
struct Foreground {
  bool Known = false;  // its process could be identified
  bool Own = false;    // it is this process
  std::string Image;   // full path of its executable; empty when own or unknown
  bool ElevationKnown = false;
  bool Elevated = false;  // it runs with rights this process does not have
};

class Window {
 public:
  virtual ~Window() = default;

  // The virtual desktop: the bounds of all screens together.
  virtual base::Result<Rect> VirtualDesktop() = 0;
  // Creates the window, hidden, at r; Handle() is its native handle from then on.
  virtual base::Error Create(const Rect& r) = 0;
  virtual uintptr_t Handle() const = 0;
  // Everything not black is shown at alpha/255 where the system can blend, opaque elsewhere.
  virtual base::Error SetOpacity(uint8_t alpha) = 0;
  // (Re)makes the bitmap w × h, black; the previous one is released.
  virtual base::Error NewBitmap(int64_t w, int64_t h) = 0;
  // Moves and sizes the window without changing its stacking or activating it.
  virtual base::Error Move(const Rect& r) = 0;
  // Starts the periodic timer.
  virtual base::Error StartTimer(base::Duration period) = 0;

  // Waits for the next message.
  virtual Message Next() = 0;
  // Queues a message for Next. Any thread.
  virtual base::Error Post(Message m) = 0;

  // Shows the window above the others without activating it.
  virtual void Show() = 0;
  virtual void Hide() = 0;
  // Puts the shown window back above the others.
  virtual void Raise() = 0;

  // Drawing into the bitmap. A shape the system cannot draw is skipped (false).
  virtual void Clear() = 0;
  virtual bool Polyline(std::span<const Point> points, int width, ColorRef colour) = 0;
  // A filled circle in the box (x − d/2, y − d/2) to (x + d/2, y + d/2), d/2 in integers.
  virtual bool Disc(Point centre, int diameter, ColorRef colour) = 0;
  // Fills r (bitmap coordinates) with black.
  virtual void Erase(const Rect& r) = 0;
  // Copies the bitmap to the window.
  virtual base::Error Present() = 0;

  // Ends the window (nothing when there is none). Also done by the destructor.
  virtual void Destroy() = 0;

  // The probes. OwnWindows lists this process's visible, not minimised, not hidden top-level
  // windows, leaving out this overlay's own window; it fails when the windows cannot be
  // enumerated.
  virtual base::Result<std::vector<NativeWindow>> OwnWindows() = 0;
  virtual Foreground ForegroundProcess() = 0;
};

// The X11 window on display (empty: $DISPLAY): an override-redirect window with a 32-bit ARGB
// visual, an empty input shape and a bounding shape that follows the ink at each Present, over
// a display connection of its own. Fails when the display cannot be opened or lacks the SHAPE
// or X-Resource extension.
base::Result<std::unique_ptr<Window>> NewX11Window(const std::string& display = "");

}  // namespace kestrova::overlaywin
