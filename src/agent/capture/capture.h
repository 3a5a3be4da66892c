// The backend-neutral model of screen capture: the Capturer contract every screen source
// implements, its optional abilities, the shared sentinel errors and backend selection.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/capture/compositor.h"
#include "agent/capture/cursor.h"
#include "agent/capture/frame.h"
#include "agent/capture/monitor.h"
#include "agent/capture/rect.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace kestrova::capture {

// Nothing new (neither picture nor cursor) before the timeout.
inline const base::Error ErrNoChange = base::Error::New("capture: no change");
// The input desktop is no longer the one being captured (secure desktop, lock screen).
inline const base::Error ErrDesktopSwitched = base::Error::New("capture: desktop switched");
// The graphics device or the duplication was lost.
inline const base::Error ErrDeviceLost = base::Error::New("capture: device lost");
// This backend cannot capture now; wrapped into every such error.
inline const base::Error ErrUnavailable = base::Error::New("capture: unavailable");

// What a capturer can do.
struct Capabilities {
  bool DirtyRects = false;      // frames carry dirty rectangles
  bool SeparateCursor = false;  // the cursor is delivered apart from the picture
  bool NativeNV12 = false;      // frames are natively NV12
  bool ExcludeWindows = false;  // given windows can be left out
};

// Capturer is one monitor's frame source. Callers use one capturer from one task at a time.
// Optional abilities (CursorSource, CapabilityReporter, PointerPoller) are discovered with
// dynamic_cast.
class Capturer {
 public:
  virtual ~Capturer() = default;

  // The current monitor list in SortMonitors order with Index set. Callable in any state.
  virtual base::Result<std::vector<Monitor>> Monitors() = 0;
  // Starts (or restarts) capture of monitor i of that list. An index outside the list fails
  // with an error wrapping ErrUnavailable.
  virtual base::Error Start(int i) = 0;
  // The next frame from the capturer's pool, held by the caller until released. Waits at most
  // about timeout for a change (≤ 0: a single attempt). The first frame after Start or after
  // the previous picture was lost has no dirty rectangles. Fails with ErrNoChange,
  // ErrDesktopSwitched, ErrDeviceLost, an error wrapping ErrUnavailable (including "not
  // started"), or ctx's own error.
  virtual base::Result<FramePtr> Next(const base::Context& ctx, base::Duration timeout) = 0;
  // Ends capture and frees the backend's buffers; repeatable. Frames still held stay readable.
  virtual base::Error Stop() = 0;
};

// A capturer that can deliver the cursor apart from the picture.
class CursorSource {
 public:
  virtual ~CursorSource() = default;
  // With a sink, cursor changes go to it and frames carry no painted cursor; an empty sink
  // returns to painting.
  virtual void SetCursorSink(CursorSink sink) = 0;
};

// A capturer that reports what it can do.
class CapabilityReporter {
 public:
  virtual ~CapabilityReporter() = default;
  virtual capture::Capabilities Capabilities() = 0;
};

// A capturer that can read the pointer itself.
class PointerPoller {
 public:
  virtual ~PointerPoller() = default;
  virtual PointerReading PollPointer() = 0;
};

// A named backend opener, such as "dxgi" or "gdi".
struct Candidate {
  std::string Name;
  std::function<base::Result<std::unique_ptr<Capturer>>()> Open;
};

struct Opened {
  std::unique_ptr<Capturer> capturer;
  // The candidate's Name.
  std::string name;
};

// OpenFirst opens the first candidate that works, in order; candidates without an opener are
// skipped. It neither lists monitors nor starts the capturer. Every failure wraps
// ErrUnavailable.
base::Result<Opened> OpenFirst(const std::vector<Candidate>& candidates);

}  // namespace kestrova::capture
