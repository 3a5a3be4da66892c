// The video pipeline of one session: what it hands the encoder for every picture, and the
// account it keeps of what it did.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "agent/capture/capture.h"
#include "agent/media/redact/redact.h"
#include "agent/media/yuv/yuv.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace kestrova::pipeline {

inline constexpr int64_t kMaxSide = 16384;  // pixels per monitor side
inline constexpr int64_t kMinSide = 16;     // smallest encoded picture side

// Why a frame is encoded.
enum class FrameKind : int64_t {
  Captured = 0,   // a newly captured picture
  Heartbeat = 1,  // the last picture again: nothing was sent for a heartbeat interval
  Refine = 2,     // the last picture again at a lower quantiser, after changes stopped
  Keyframe = 3,   // the last picture again as an owed key frame
};
// "captured", "heartbeat", "refine", "keyframe"; "unknown" for any other value.
std::string String(FrameKind k);

namespace internal {
class stage;
struct core;
}  // namespace internal
struct FrameForTest;

// The record handed to the encoder. The stage owns it and its picture and reuses both for every
// frame; it is valid until the stage's next operation.
class Frame {
 public:
  const yuv::I420* I420() const { return img_; }
  int64_t Width() const { return img_ ? img_->W : 0; }
  int64_t Height() const { return img_ ? img_->H : 0; }
  FrameKind Kind() const { return kind_; }
  // Version of the redaction snapshot whose rectangles are painted into the picture.
  uint64_t RedactVersion() const { return redactVersion_; }
  // Number of rectangles the redactor painted.
  int64_t RedactedRects() const { return redactRects_; }
  // When the picture's pixels were captured; re-sends and repaints keep it.
  base::Time CapturedAt() const { return capturedAt_; }
  // Captured frames converted so far in this run (1 for the first); re-sends and repaints keep it.
  uint64_t Seq() const { return seq_; }
  // Names the pixels: a number never used before in this process, new whenever the stage draws
  // into the picture (a capture, a repaint); re-sends keep it. An encoder may show an unchanged
  // picture again without coding it.
  uint64_t Picture() const { return picture_; }
  // A heartbeat of the very picture this pipeline's last Encode call coded and delivered, with
  // no key frame owed and nothing in between that could have left the viewer without it: the
  // encoder may show its last output again instead of coding the picture anew. Any doubt makes
  // it false, which costs one encode; a wrong true would show the viewer a stale picture.
  bool Unchanged() const { return unchanged_; }

 private:
  friend class internal::stage;
  friend struct internal::core;
  friend struct FrameForTest;
  yuv::I420* img_ = nullptr;
  FrameKind kind_ = FrameKind::Captured;
  uint64_t redactVersion_ = 0;
  int64_t redactRects_ = 0;
  base::Time capturedAt_{};
  uint64_t seq_ = 0;
  uint64_t picture_ = 0;
  bool unchanged_ = false;  // set by the loop for each Encode call
  // Every rectangle that must stay painted over the pixels this picture was made from: those
  // of the capture's snapshot plus those of every repaint since. A rectangle that leaves the
  // registry may still cover stale pixels of the protected window until a new capture replaces
  // them.
  redact::Snapshot painted_;
};

// A snapshot of the pipeline's account. Rates, bit rate and percentiles are computed over the
// second (or the last 128 events) before the snapshot.
struct Metrics {
  double CaptureFPS = 0;  // captured frames received in the last second
  double EncodeFPS = 0;   // frames whose sample was delivered in the last second
  base::Duration EncodeP50{0}, EncodeP95{0};  // of the last 128 successful encodes
  base::Duration CSCP50{0}, CSCP95{0};        // of the last 128 conversions of captured frames
  uint64_t FramesCaptured = 0;                // frames received from the capturer
  uint64_t FramesEncoded = 0;                 // successful encodes whose sample the sink accepted
  uint64_t FramesSkipped = 0;                 // frames that did not reach the viewer
  uint64_t IDRCount = 0;                      // key frames asked for that produced bytes
  uint64_t Heartbeats = 0;                    // successful heartbeat encodes
  uint64_t Refines = 0;                       // successful refine encodes
  uint64_t KeyframeReqs = 0;                  // key frame requests received
  uint64_t EncodeErrors = 0;                  // failed encodes
  uint64_t SinkErrors = 0;                    // refused samples
  uint64_t Restarts = 0;                      // restarts of a stopped capture at its retry time
  int64_t TargetBitrate = 0;                  // last value given to the encoder's SetBitrate
  double ActualBitrate = 0;                   // bits per second delivered in the last second
  int64_t MaxFPSEffective = 0;                // last value given to the encoder's SetFramerate
  int64_t Width = 0;                          // encoded size at the last successful reconfiguration
  int64_t Height = 0;
  double Scale = 0;        // scale factor applied then (1, 0.75 or 0.5)
  int64_t Monitor = 0;     // index of the active monitor
  bool Available = false;  // availability at the last publication of screen information
};

inline const base::Error ErrNotRunning = base::Error::New("pipeline: not running");
inline const base::Error ErrEncoderFailure = base::Error::New("pipeline: encoder failure");
inline const base::Error ErrNoSuchMonitor = base::Error::New("pipeline: no such monitor");
inline const base::Error ErrMonitorNotCapturable =
    base::Error::New("pipeline: monitor cannot be captured");
inline const base::Error ErrSwitchRefused =
    base::Error::New("pipeline: monitor switch refused recently, retry later");
inline const base::Error ErrInvalidConfig = base::Error::New("pipeline: invalid config");

// What the policy wants. Every value read from a policy is normalised before use: FPS 0 or less
// → 30, above 60 → 60; Scale quantised to 1, 0.75 or 0.5 (not above 0 or NaN → 1); MinQP and
// MaxQP 0 or less → 20 and 38, capped at 51, MinQP lowered to MaxQP when above it.
struct Target {
  int64_t BitrateBps = 0;  // 0 or less leaves the encoder's rate alone
  int64_t FPS = 0;
  double Scale = 0;
  int64_t MinQP = 0;
  int64_t MaxQP = 0;
  bool ClearText = false;  // text-like content: refinement is strengthened
  bool operator==(const Target&) const = default;
};

// One report per successful encode.
struct EncodeStats {
  FrameKind Kind = FrameKind::Captured;
  bool IDR = false;  // a key frame was asked for and the encoder produced bytes
  int64_t Bytes = 0;
  base::Duration EncodeTime{0};
  int64_t Width = 0, Height = 0;
};

// The pipeline's view of an H.264 encoder. Every call is made on the loop task.
class Encoder {
 public:
  virtual ~Encoder() = default;
  // One Annex B access unit, possibly empty; a key frame when idr is set. The frame and its
  // picture belong to the pipeline and must not be kept after the call. An unchanged frame
  // (Frame::Unchanged) may be answered with the last output shown again.
  virtual base::Result<std::vector<uint8_t>> Encode(const Frame& frame, bool idr) = 0;
  // Prepares for pictures of w × h; a failure is fatal to the pipeline.
  virtual base::Error Reconfigure(int64_t w, int64_t h) = 0;
  virtual void SetBitrate(int64_t bps) = 0;
  virtual void SetFramerate(double fps) = 0;
};

// An encoder that can take a quantiser range for its next Encode call only. Without it no
// refine frames are made.
class QPHinter {
 public:
  virtual ~QPHinter() = default;
  virtual void HintQP(int64_t minQP, int64_t maxQP) = 0;
};

// Receiver of encoded samples with the duration each occupies on the media clock.
class SampleSink {
 public:
  virtual ~SampleSink() = default;
  virtual base::Error WriteSample(std::span<const uint8_t> bytes, base::Duration duration) = 0;
};

// Source of the wanted encoding target and receiver of per-frame reports.
class Policy {
 public:
  virtual ~Policy() = default;
  virtual void OnEncoded(const EncodeStats& stats) = 0;
  // The captured size of the monitor just made active.
  virtual void OnSourceSize(int64_t w, int64_t h) = 0;
  virtual pipeline::Target Target() = 0;
};

// Why the picture is not live.
inline constexpr std::string_view kReasonCaptureFailed = "capture_failed";
inline constexpr std::string_view kReasonSecureDesktop = "secure_desktop";

// Which screens exist and whether the picture is live. All zero before the first publication.
struct ScreenInfo {
  std::vector<capture::Monitor> Monitors;
  int64_t Active = 0;
  bool Available = false;
  std::string Reason;  // "capture_failed" or "secure_desktop"; empty while available
};

// Zero durations and counts take their defaults (see New).
struct Config {
  std::shared_ptr<capture::Capturer> Capture;  // opened, not started; required
  // Opens a fresh capturer before each retry of a stopped capture; absent: restart the same.
  std::function<base::Result<std::shared_ptr<capture::Capturer>>()> Reopen;
  std::shared_ptr<redact::Registry> Redact;    // required: redaction is mandatory
  std::shared_ptr<pipeline::Encoder> Encoder;  // required; also a QPHinter when it offers one
  std::shared_ptr<SampleSink> Sink;            // required
  std::shared_ptr<pipeline::Policy> Policy;    // absent: 30 fps, scale 1, QP 20..38
  std::function<void(const pipeline::ScreenInfo&)> OnScreenInfo;  // called on the loop task
  capture::CursorSink OnCursor;  // handed to the capturer when the cursor goes apart
  // Index into the capturer's monitor list to show first; −1 or less: the primary.
  int64_t Monitor = -1;
  base::Duration HeartbeatInterval{0};  // 1 s; also the longest capture wait
  base::Duration RefineDelay{0};        // 300 ms
  int64_t RefineFrames = 0;             // 0 → 2, negative → none
  int64_t RefineQPDelta = 0;            // below 1 → 4
  base::Duration IDRInterval{0};        // 500 ms
  base::Duration RestartDelay{0};       // 100 ms
  base::Duration MaxRestartDelay{0};    // 2 s, not below RestartDelay
  base::Duration LayoutInterval{0};     // 2 s
  int64_t MaxEncodeErrors = 0;          // below 1 → 10
  int64_t CSCWorkers = 0;               // 0 or less: one per processor
  base::Clock* Clock = &base::SystemClock();
};

namespace internal {
struct core;
}

// One session's screen turned into H.264 samples by one loop running inside Run.
class Pipeline {
 public:
  explicit Pipeline(std::shared_ptr<internal::core> c) : c_(std::move(c)) {}
  // Runs the loop on the caller's thread until ctx ends (its error) or the encoder fails for
  // good (an error wrapping ErrEncoderFailure). Once per pipeline.
  base::Error Run(const base::Context& ctx);
  // Any thread, at any time: a key frame is owed at the next loop iteration, rate-limited to
  // one per IDRInterval.
  void RequestKeyframe();
  // Any thread: applied at the top of the next iteration; needs Config::OnCursor and a
  // capturer that is a capture::CursorSource.
  void SetSeparateCursor(bool on);
  bool SeparateCursorActive() const;
  // Any thread: switches capture to monitor index through the loop and waits for its answer.
  // A caller that gives up never leaves a switch half done: either the loop never starts it,
  // or the call waits for its result.
  base::Error SelectMonitor(const base::Context& ctx, int64_t index);
  pipeline::Metrics Metrics() const;
  pipeline::ScreenInfo ScreenInfo() const;
  // Interrupts the capture call or sleep in progress; harmless before or after Run.
  void wake();

 private:
  std::shared_ptr<internal::core> c_;
};

// Normalises cfg (the first error found, wrapping ErrInvalidConfig) and builds the pipeline;
// nothing runs until Run.
base::Result<std::unique_ptr<Pipeline>> New(Config cfg);

}  // namespace kestrova::pipeline
