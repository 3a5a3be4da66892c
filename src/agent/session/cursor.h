// The mouse pointer sent apart from the video. When the viewer negotiates "cursor.v1", the
// pipeline stops painting the pointer into frames and the session's cursorPump sends it on the
// control channel instead: "cursor.pos" with the position on the captured monitor and
// "cursor.shape" with the image as a small PNG. The viewer draws the pointer itself, so
// movement costs no video frames.
//
// The pump gathers two sources: the capturer's cursor reports (Observe, called on the capture
// side) and a fast pointer poll (pollLoop, a task of its own). Only the newest observation is
// kept, handed to the send task through one atomic pointer and a one-slot wake-up; the send
// task hides the pointer over protected windows and while the screen is unavailable, drops
// duplicates, spaces its flushes and retries failed sends on its 100 ms tick.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "agent/capture/capture.h"
#include "agent/capture/cursor.h"
#include "agent/capture/rect.h"
#include "agent/media/redact/redact.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/task.h"
#include "base/time.h"
#include "kep/codes.h"
#include "kep/control_cursor.h"

namespace kestrova::control {
class Handler;
}

namespace kestrova::session {

inline const base::Error ErrInvalidCursorShape = base::Error::New("session: invalid cursor shape");
// A cursor message before the session's control handler exists.
inline const base::Error ErrNoControlHandler = base::Error::New("session: no control handler yet");

// The largest PNG a shape may encode to.
inline constexpr size_t kCursorPNGLimit = 48000;
// Poll period for 2 s after the pointer last moved (120 Hz), and otherwise (60 Hz).
inline constexpr base::Duration kCursorFastPoll = base::nanoseconds(8'333'333);
inline constexpr base::Duration kCursorSlowPoll = base::nanoseconds(16'666'666);
inline constexpr base::Duration kCursorFastWindow = base::seconds(2);
// The send task's tick, which also retries failed sends.
inline constexpr base::Duration kCursorTick = base::milliseconds(100);
// The least time between the end of one flush and the next: at most about 120 a second.
inline constexpr base::Duration kCursorFlushGap = base::nanoseconds(8'334'333);
// How far from a protected rectangle the pointer must stay to be shown.
inline constexpr int kCursorProtectMargin = 16;

// Sends one control message to the viewer.
using CursorSend =
    std::function<base::Error(const base::Context& ctx, const kep::ControlMessage& msg)>;
// Whether the pointer in this state, on this monitor, must not be shown.
using CursorHidden = std::function<bool(const capture::CursorState& cs, const capture::Rect& mon)>;

// One message the send task owes the viewer.
struct cursorUpdate {
  std::variant<kep::CtlCursorPos, kep::CtlCursorShape> msg;
  uint64_t shape = 0;  // the capture shape ID of a shape update
  bool isShape = false;

  const kep::ControlMessage& message() const;
};

class cursorPump {
 public:
  struct Deps {
    CursorSend send;      // required
    CursorHidden hidden;  // none: shown wherever it is on the monitor
    base::Clock* clock = &base::SystemClock();
    capture::PointerFunc pointer;        // none: no polling, the capturer's reports alone
    std::function<void()> pointerClose;  // called when the poll loop ends
  };

  explicit cursorPump(Deps deps);
  cursorPump(const cursorPump&) = delete;
  cursorPump& operator=(const cursorPump&) = delete;

  // The pipeline's cursor sink: the capturer's report of the pointer and of the monitor it
  // captures (virtual-desktop pixels). An empty monitor means nothing is capturable.
  void Observe(const capture::CursorState& cs, const capture::Rect& mon);
  // A nudge that never blocks: the send task flushes soon. Used when the screen becomes
  // available or unavailable, so the pointer is hidden or shown at once.
  void Wake();

  // One poll of the pointer; true when the reading changed.
  bool pollOnce();
  // Polls until ctx ends: 120 Hz while the last change is at most 2 s old (the start counts
  // as one), 60 Hz otherwise. Does nothing without a pointer function.
  void pollLoop(const base::Context& ctx);
  // The send task: flushes on every tick and nudge until ctx ends.
  void run(const base::Context& ctx);
  // Sends what is owed, at least kCursorFlushGap after the previous flush ended. Stops at the
  // first failed send; what was not sent stays owed.
  void flush(const base::Context& ctx);
  // What the newest observation owes the viewer: a shape (first) when the visible pointer's
  // shape has not been sent yet, then a position unless it equals the last one sent.
  std::vector<cursorUpdate> pending();

  // The session task of startCursor: when negotiated() holds, calls separate() (the pipeline
  // stops painting the pointer), starts pollLoop as a second task of tasks and runs the send
  // loop until ctx ends; otherwise returns at once.
  void serve(const base::Context& ctx, base::TaskGroup& tasks,
             const std::function<bool()>& negotiated, const std::function<void()>& separate);

 private:
  struct polledPointer {
    bool valid = false;
    capture::Point pos;
    bool visible = false;
  };
  struct cursorObs {
    capture::CursorState cs;
    capture::Rect mon;
  };

  void publishLocked(capture::CursorState cs);
  bool sleep(const base::Context& ctx, base::Duration d);
  base::Duration now() { return clock_->Monotonic(); }
  const kep::CtlCursorShape& shapeFor(const capture::CursorShapePtr& shape);

  CursorSend send_;
  CursorHidden hidden_;
  base::Clock* clock_;
  capture::PointerFunc pointer_;
  std::function<void()> pointerClose_;

  std::mutex mu_;
  capture::CursorShapePtr shape_;
  capture::Rect mon_;
  bool haveMon_ = false;
  bool capHidden_ = false;
  polledPointer polled_;

  std::atomic<std::shared_ptr<const cursorObs>> latest_;
  base::Queue<bool> wake_{1};

  // The send task's own.
  base::Duration last_{};
  bool haveLast_ = false;
  uint64_t sentShape_ = 0;
  bool haveShape_ = false;
  std::optional<kep::CtlCursorPos> sentPos_;
  // The message of the last shape encoded, so that a retried send does not encode again.
  uint64_t encodedID_ = 0;
  std::optional<kep::CtlCursorShape> encoded_;
};

// What setupCursor needs of the session.
struct CursorSetup {
  // The session's offered features; loses "cursor.v1" when the capturer cannot report cursors.
  std::vector<kep::Feature>* features = nullptr;
  capture::Capturer* capturer = nullptr;
  // The configuration's pointer source, if any.
  capture::PointerFunc configPointer;
  CursorSend send;
  CursorHidden hidden;
  base::Clock* clock = &base::SystemClock();
  // The system's pointer reader, used when neither the configuration nor the capturer
  // offers one; none: the platform's own.
  std::function<capture::PointerFunc()> systemPointer;
};

// Run once per session while the capturer is opened. With "cursor.v1" offered and a
// capturer that reports cursors, returns the session's pump; with "cursor.v1" offered and a
// capturer that cannot, removes "cursor.v1" from the features so the viewer never negotiates
// it; null in both of those last cases and when "cursor.v1" is not offered.
std::unique_ptr<cursorPump> setupCursor(CursorSetup setup);

// Run when the viewer's hello arrives: with a pump, one task of tasks runs pump->serve.
void startCursor(cursorPump* pump, base::TaskGroup& tasks, std::function<bool()> negotiated,
                 std::function<void()> separate);

// Sends through the session's control handler once there is one (which itself sends only
// after the viewer's hello); before that ErrNoControlHandler.
CursorSend controlCursorSend(std::function<control::Handler*()> handler);

// The protected-area test: hidden while screenUnavailable() holds (the secure desktop, for
// example), or when the pointer's image, grown by kCursorProtectMargin on every side, touches
// a rectangle of the redaction registry.
CursorHidden protectedArea(std::function<bool()> screenUnavailable,
                           std::shared_ptr<redact::Registry> registry);

}  // namespace kestrova::session
