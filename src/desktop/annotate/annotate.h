// The annotation overlay: shows the viewers' live marks to the person at this computer in a
// native window over the whole virtual desktop that lets every click through, stays on top,
// never takes the focus and is kept out of screen capture (the viewer draws the marks on its
// own side). About 30 times a second the overlay asks the draw gate whether it may draw; when
// it may not, the window hides and the model refuses new marks.
//
// There is at most one overlay per process, with an operating-system thread of its own that
// owns the window. Other threads reach it only through Suppress (block the model, then a hide
// message answered within 100 ms) and Close (a close message, then waiting for the thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "agent/guard/guard.h"
#include "agent/overlay/overlay.h"
#include "base/error.h"
#include "base/time.h"
#include "desktop/annotate/gate.h"
#include "platform/overlaywin/window.h"

namespace kestrova::annotate {

inline const base::Error ErrConfig =
    base::Error::New("annotate: Config needs Model, Monitors, Suspended and Protective");
inline const base::Error ErrRunning = base::Error::New("annotate: the overlay is already running");
inline const base::Error ErrEmptyDesktop = base::Error::New("annotate: empty virtual desktop");
inline const base::Error ErrDesktopTooLarge =
    base::Error::New("annotate: virtual desktop too large for the overlay");
inline const base::Error ErrGDIObjects = base::Error::New("annotate: GDI objects");

// The bitmap covers the whole virtual desktop, so its size is bounded.
inline constexpr int64_t kMaxSide = 8192;
inline constexpr int64_t kMaxPixels = 16'777'216;
inline constexpr base::Duration kTickPeriod = base::milliseconds(33);
// How long Suppress waits for the window to hide.
inline constexpr base::Duration kHideWait = base::milliseconds(100);
// Opacity of the ink where the system can blend.
inline constexpr uint8_t kInkAlpha = 140;

// The palette of marks; a colour index outside it draws in entry 0. Entry 3 is dark but not
// black, which is the transparent colour.
struct Colour {
  uint8_t R, G, B;
  bool operator==(const Colour&) const = default;
};
inline constexpr Colour kPalette[4] = {
    {217, 239, 120}, {140, 68, 56}, {143, 164, 99}, {37, 40, 32}};
Colour PaletteColour(int64_t index);

using ExcludeFunc = std::function<std::pair<guard::AffinityResult, base::Error>(guard::Handle)>;
using WindowFactory = std::function<base::Result<std::shared_ptr<overlaywin::Window>>()>;

struct Config {
  overlay::Model* Model = nullptr;  // required; must outlive the overlay
  // The rectangle of each monitor in virtual-desktop pixels, indexed like the marks' monitor
  // numbers. Required.
  std::function<std::vector<Rect>()> Monitors;
  // Whether remote input is suspended now. Required.
  std::function<bool()> Suspended;
  // Rectangles never to be drawn over (the control panel's protected area).
  std::function<std::vector<Rect>()> Protected;
  // Whether a protected moment is open now. Required.
  std::function<bool()> Protective;
  // The native handle of the program's one window that may stay visible while drawing.
  std::function<uintptr_t()> ExemptWindow;
  // The native window; by default the X11 window on $DISPLAY.
  WindowFactory NewWindow;
  // Keeps the window out of screen capture; by default the guard's ExcludeFromCapture, which
  // this display system cannot honour (so the default overlay never starts).
  ExcludeFunc Exclude;
};
// The functions above are called on the overlay thread and must be safe there; whatever they
// throw is caught and counts as the answer that draws nothing.

class Overlay {
 public:
  // Starts the process's overlay and waits until its window exists or making it failed.
  // Errors: ErrConfig, ErrRunning while another overlay runs, the window's creation error
  // (after which Start may be called again): ErrEmptyDesktop, ErrDesktopTooLarge,
  // "annotate window: %w", "annotate: capture exclusion not verified (%v): %w",
  // "annotate transparency: %w", ErrGDIObjects, "annotate timer: %w".
  static base::Result<std::unique_ptr<Overlay>> Start(Config cfg);
  ~Overlay();  // Close
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  // Asks the window to close and waits until the overlay thread has ended. Any number of
  // calls, from any thread.
  void Close();
  // Blocks the model at once; then, while the window exists, asks it to hide and waits at
  // most 100 ms for that. Any thread; harmless after Close.
  void Suppress();

  // The window's native handle; 0 when there is none.
  uintptr_t Handle() const;

  struct State;

 private:
  explicit Overlay(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Splits points into runs wherever two consecutive points are farther apart than maxGap (a
// distance equal to it continues the run). Runs keep their points in order; no points, no
// runs.
std::vector<std::vector<overlaywin::Point>> SplitLong(std::span<const overlaywin::Point> points,
                                                      double maxGap);

}  // namespace kestrova::annotate
