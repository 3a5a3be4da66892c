// The desktop services the capture backends share: the monitor list, display scaling, the
// input-desktop check and reading the mouse cursor.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "agent/capture/capture.h"
#include "base/error.h"

namespace kestrova::x11 {
class Display;
struct CursorImage;
}  // namespace kestrova::x11

namespace kestrova::windows {

// The capturing thread does not run on the desktop that receives input (secure desktop, lock
// screen).
inline const base::Error ErrInputDesktopNotAccessible =
    base::Error::New("input desktop is not accessible");
inline const base::Error ErrNotPerMonitorV2 =
    base::Error::New("process is not Per-Monitor-V2 DPI aware; call EnsurePerMonitorV2 first");

// The monitors of the display in SortMonitors order. ID and Name are the monitor's name. When
// the display marks no monitor primary, the one holding the origin (else the first) is.
// Fails with "no display monitors found: %w" (ErrUnavailable) when none has a size.
base::Result<std::vector<capture::Monitor>> EnumMonitors();

// The DPI scale reported for every monitor (effective DPI / 96). The display has no reliable
// per-monitor scale of its own, so it is 1 unless the desktop configuration sets one.
void SetDisplayScale(double scale);

// Coordinates are always physical pixels here, so every thread counts as Per-Monitor-V2 aware.
bool IsPerMonitorV2();
base::Error EnsurePerMonitorV2();

// No error while the desktop being captured is the one receiving input, else
// ErrInputDesktopNotAccessible. A plain display never switches desktops by itself; the
// secure-desktop flow reports a switch with SetInputDesktopAccessible.
base::Error inputDesktopCapturable();
void SetInputDesktopAccessible(bool accessible);

// The largest cursor side read from the display.
inline constexpr int kMaxReadCursorSide = 512;

// Turns a display cursor image into a CursorShape (straight alpha). Fails with "cursor size
// %dx%d out of range" for a side outside 1..512, or with the shape's Validate error.
base::Result<capture::CursorShapePtr> extractCursorShape(const x11::CursorImage& img);

// Reads the cursor of the display for one capturer. The image is rebuilt only when the
// display's cursor serial changes, and a serial whose image failed is not tried again until
// another one was seen.
class cursorReader {
 public:
  cursorReader();
  ~cursorReader();

  struct Reading {
    bool visible = false;
    int x = 0;
    int y = 0;
    capture::CursorShapePtr shape;
  };
  Reading read();
  // Forgets the known shape (a capture starts).
  void Reset();

 private:
  std::unique_ptr<x11::Display> dpy_;
  uint64_t handle_ = 0;
  uint64_t failed_ = 0;
  capture::CursorShapePtr shape_;
};

// Polls the pointer position: the form of a PointerFunc.
class PointerReader {
 public:
  PointerReader();
  ~PointerReader();
  capture::PointerReading Poll();

 private:
  std::unique_ptr<x11::Display> dpy_;
};

std::unique_ptr<PointerReader> NewPointerReader();

}  // namespace kestrova::windows
