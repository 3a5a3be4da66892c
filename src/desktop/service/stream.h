// The secure-desktop helper's screen stream: while the owner's approval holds, the helper
// captures the secure desktop and sends it to the service as tiles of raw BGRA pixels
// (Monitors, then per frame FrameBegin, Tile..., FrameEnd), paced to the helper's frame rate,
// following the service's monitor selection and refresh requests, and stopping the moment the
// grant ends. One grant is served at a time; the next approval starts capture again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/capture/capture.h"
#include "agent/capture/frame.h"
#include "agent/capture/rect.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/signal.h"
#include "desktop/service/protocol.h"

namespace kestrova::service {

// The highest frame rate of the stream when none is configured.
inline constexpr int kDefaultFPS = 10;
// How long the stream waits for one frame from the capturer, so that a still screen still
// notices a revocation, a new selection or cancellation.
inline constexpr base::Duration kFrameWait = base::milliseconds(200);
// Pixel bytes of one tile: a tile holds as many whole rows of its rectangle as fit, at least
// one. 8192 pixels wide gives 32 rows.
inline constexpr size_t kTileBytes = 1 << 20;
static_assert(kTileBytes / (size_t{kMaxSide} * 4) == 32);
static_assert(kTileBytes + 8 == kPayloadLimit[static_cast<size_t>(MsgType::kTile)]);
// Failures of opening or streaming tolerated per grant; the next one ends the episode.
inline constexpr int kCaptureFailuresTolerated = 3;

// Opens a screen capturer (not yet started).
using CaptureFunc = std::function<base::Result<std::unique_ptr<capture::Capturer>>()>;

// What the stream needs of the helper's run.
class StreamRun {
 public:
  virtual ~StreamRun() = default;
  // The epoch of the current grant, or nothing when there is none.
  virtual std::optional<uint64_t> grantEpoch() = 0;
  // Whether the current grant has epoch and is still valid.
  virtual bool capturingFor(uint64_t epoch) = 0;
  // LeaveReason::kNone while the input desktop is the secure one, else why not
  // (kDesktopUnreadable or kNotWinlogon).
  virtual LeaveReason onWinlogon() = 0;
  // Leaves the secure desktop for reason (ends the episode with its final message).
  virtual void leave(LeaveReason reason) = 0;
  // Ends the episode without a final message.
  virtual void finish() = 0;
};

// Results of one streaming pass.
enum class StreamResult : uint8_t {
  kStop = 0,        // cancelled, or a write failed
  kSwitched = 1,    // the capturer reports a desktop switch
  kReselect = 2,    // the monitor selection changed
  kFailed = 3,      // a capture or frame failure
  kGrantEnded = 4,  // the grant ended
};

// The capture side of the helper. Select, Refresh and MonitorAt are called by the helper's
// read task; everything else runs on its episode task, one call at a time. The writer's own
// lock lets the stream's messages interleave with other tasks' messages between (never
// inside) frames' individual messages.
class ScreenStream {
 public:
  // capture may be empty (every open then fails with capture::ErrUnavailable); run, w and log
  // must outlive the stream.
  ScreenStream(StreamRun& run, Writer& w, CaptureFunc capture, const base::Logger& log,
               base::Clock& clock = base::SystemClock());

  // The service selected monitor index i of the last Monitors list; wakes a waiting stream.
  void Select(uint8_t i);
  // The service asked for a whole frame: the next frame of unchanged size is sent whole.
  void Refresh() { refresh_.store(true); }
  // The monitor of the open capture with exactly this rectangle, for mapping pointer moves.
  std::optional<capture::Monitor> MonitorAt(int32_t x, int32_t y, uint32_t w, uint32_t h) const;
  // The monitors of the capture that is open (or was last opened).
  std::vector<capture::Monitor> CurrentMonitors() const;

  // Captures and streams for the current grant, reopening the capturer after a selection and
  // after up to three failures. True when the grant ended normally (wait for the next
  // approval); false when the episode or the run is over (cancelled, a write failed, the
  // desktop was left, or the fourth failure).
  bool captureGranted(const base::Context& ctx, base::Duration interval);

  struct Opened {
    std::unique_ptr<capture::Capturer> capturer;
    int index = 0;  // into the kept monitor list
  };
  // Opens a capturer, reports its first 16 monitors (each side 1..8192) and starts it on the
  // selected monitor (a selection outside the list: the last one marked primary, else 0).
  // Errors: "open capture: %w", "list monitors: %w", "monitor %dx%d: %w" (wrapping
  // capture::ErrUnavailable), the Monitors write's error, "start monitor %d: %w". A failure
  // leaves the capturer stopped.
  base::Result<Opened> open();
  // Streams frames of c (started on monitor index) for the grant of epoch until one of the
  // results; at most one frame per interval, each frame given back right after it was sent.
  StreamResult stream(const base::Context& ctx, capture::Capturer& c, int index,
                      base::Duration interval, uint64_t epoch);
  // Sends f as frame of monitor index: whole, or only its dirty rectangles. A frame outside the
  // limits fails with "%w: captured frame %dx%d stride %d" wrapping ErrProtocol and sends
  // nothing. The first write error otherwise.
  base::Error sendFrame(const capture::Frame& f, int index, bool whole);
  // Sends rectangle r of f (within f) as bands of whole rows of at most 1 MiB of pixels.
  base::Error sendRect(const capture::Frame& f, const capture::Rect& r);
  // Waits for d or until ctx ends; true when the time passed.
  bool sleepCtx(const base::Context& ctx, base::Duration d);

  // Signalled on every Select.
  base::Signal& Selected() { return selected_; }

 private:
  // The index to stream in a list of n monitors: the selection when valid, else the primary.
  int resolve(const std::vector<capture::Monitor>& list) const;
  int resolveCurrent() const;
  // After a failed open: whether the desktop was left (then the episode is over).
  bool leftOnSwitch(const base::Error& err);

  StreamRun* run_;
  Writer* w_;
  CaptureFunc capture_;
  const base::Logger* log_;
  base::Clock* clock_;

  std::atomic<uint32_t> monitor_{0};
  base::Signal selected_;
  std::atomic<bool> refresh_{false};

  mutable std::mutex monsMu_;
  std::vector<capture::Monitor> mons_;  // guarded by monsMu_

  // Episode task only.
  std::vector<uint8_t> tile_;
  service::Monitors report_;
};

}  // namespace kestrova::service
