// The pipeline's frame preparation, timing objects and metrics, used by its loop task.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "agent/capture/frame.h"
#include "agent/capture/monitor.h"
#include "agent/capture/rect.h"
#include "agent/media/pipeline/pipeline.h"
#include "agent/media/redact/redact.h"
#include "agent/media/yuv/yuv.h"
#include "base/error.h"
#include "base/time.h"

namespace kestrova::pipeline::internal {

// ---- Geometry ----

// 1, 0.75 or 0.5: 0.75 for 0.75 ≤ x < 1, 0.5 below; 1 for 1 and above and for NaN.
double supportedScale(double x);

struct Size {
  int64_t w = 0, h = 0;
  bool ok = false;
};
// The picture size of a w × h monitor at factor: the downscaled size for 0.75 and 0.5, both
// sides rounded down to even at 1. Not ok when a side would be 1 or less.
Size encodedSize(int64_t w, int64_t h, double factor);

struct geometry {
  double factor = 1;
  int64_t cw = 0, ch = 0;  // the part of the picture that shows the screen
  int64_t pw = 0, ph = 0;  // the picture the encoder gets
  bool padded() const { return cw != pw || ch != ph; }
};
// Never scales a side below 16 pixels (the scale falls back to 1 instead); a side shorter than
// 16 keeps its exact length and is padded to 16, so padding happens only at factor 1.
base::Result<geometry> pictureGeometry(int64_t w, int64_t h, double scale);

// ---- Stage: the picture the encoder sees ----

// Scales or pads redacted pictures into the encoded picture and converts them to I420,
// converting only what changed unless a full conversion is due. Every failure leaves it with
// nothing to re-send (full set, have cleared), so a stale picture can never go out.
class stage {
 public:
  explicit stage(yuv::Converter& conv) : conv_(conv) {}
  stage(const stage&) = delete;
  stage& operator=(const stage&) = delete;

  // Sizes the stage for a monitor and wanted scale; true when the picture size changed (the
  // encoder must be reconfigured). Same monitor size and scale: nothing happens. On error the
  // stage is unchanged; otherwise nothing can be re-sent until the next picture is drawn.
  base::Result<bool> prepare(int64_t w, int64_t h, double scale);
  // (picture width, picture height); (0, 0) without a picture.
  std::pair<int64_t, int64_t> size() const;
  // The next conversion converts the whole picture.
  void invalidate() { full_ = true; }
  // Nothing may be re-sent until a picture has been drawn again.
  void discard() {
    full_ = true;
    have_ = false;
  }
  // The frame, with its kind set to kind; null without a valid picture.
  Frame* last(FrameKind kind);
  // Draws a freshly captured redacted picture (only its dirty parts unless a full conversion is
  // due) and returns the frame. painted is the snapshot r was redacted with.
  base::Result<Frame*> convert(base::Time capturedAt, const redact::Redacted& r,
                               redact::Snapshot painted);
  // Draws a repainted picture of the same capture whole: only the frame's redaction fields
  // change. version is the registry version the picture now answers for; painted the
  // snapshot r was redacted with.
  base::Result<Frame*> repaint(const redact::Redacted& r, uint64_t version,
                               redact::Snapshot painted);

  bool full() const { return full_; }
  bool have() const { return have_; }
  double factor() const { return factor_; }
  // The scale last asked of prepare.
  double wanted() const { return want_; }
  std::pair<int64_t, int64_t> content() const { return {cw_, ch_}; }
  uint64_t seq() const { return seq_; }
  // Every rectangle painted over the current picture since its capture.
  const redact::Snapshot& painted() const { return frame_.painted_; }

 private:
  base::Error draw(const redact::Redacted& r, std::span<const capture::Rect> dirty);

  yuv::Converter& conv_;
  int64_t srcW_ = 0, srcH_ = 0;
  double want_ = 1, factor_ = 1;
  int64_t cw_ = 0, ch_ = 0;
  yuv::BGRA scaled_, pad_;
  std::unique_ptr<yuv::I420> pic_;
  Frame frame_;
  std::vector<capture::Rect> mapped_;
  bool full_ = true;
  bool have_ = false;
  uint64_t seq_ = 0;
};

// ---- Source: the last captured picture before redaction ----

// A private copy of the active monitor's last captured picture, so that a changed set of
// protected windows can be painted onto it again while the screen does not change.
class source {
 public:
  // Copies f (only its dirty rectangles when the copy is current and of the same size).
  base::Error update(const capture::Frame& f);
  void invalidate() { have_ = false; }
  // A copy of the source for the redactor to paint on; the source itself stays clean.
  base::Result<redact::Frame> scratch();
  bool have() const { return have_; }
  const yuv::BGRA& pix() const { return pix_; }

 private:
  bool have_ = false;
  int64_t w_ = 0, h_ = 0;
  yuv::BGRA pix_, paint_;
};

// ---- Metrics ----

class metrics {
 public:
  static constexpr size_t kRing = 128;

  // Applies change to the counters and last values under the mutex. change must not call out.
  template <class F>
  void update(F&& change) {
    std::lock_guard lock(mu_);
    change(m_);
  }
  void onCaptured(base::Time t);
  void onCSC(base::Duration d);
  // For every successful encode.
  void onEncoded(base::Time t, base::Duration d, FrameKind kind, bool idr, bool delivered);
  void onDelivered(base::Time t, int64_t bytes);
  Metrics snapshot(base::Time now) const;

 private:
  template <class T>
  struct ring {
    std::array<T, kRing> v{};
    uint64_t n = 0;
    void push(T x) { v[n++ % kRing] = x; }
    size_t held() const { return static_cast<size_t>(std::min<uint64_t>(n, kRing)); }
  };
  struct sized {
    base::Time t{};
    int64_t bytes = 0;
  };
  static std::pair<base::Duration, base::Duration> percentiles(const ring<base::Duration>& r);
  static double rate(const ring<base::Time>& r, base::Time now);
  static double bitsPerSecond(const ring<sized>& r, base::Time now);

  mutable std::mutex mu_;
  Metrics m_;
  ring<base::Duration> encodeTimes_, cscTimes_;
  ring<base::Time> captureTimes_, deliveryTimes_;
  ring<sized> deliveries_;
};

// ---- Picture for a re-send ----

// The frame-preparation state of one pipeline run: the stage, the source copy, the redactor
// and the active monitor. Used on the loop task only.
class preparer {
 public:
  preparer(yuv::Converter& conv, std::shared_ptr<redact::Registry> registry, metrics& m)
      : st(conv), registry_(std::move(registry)), metrics_(m) {}

  // The last picture for a re-send of kind, repainted first when the registry changed since it
  // was redacted; null when there is nothing that may be re-sent (a failed repaint discards the
  // stage and counts a skipped frame).
  Frame* resend(FrameKind kind);
  // Paints the source again with cur and every rectangle the stage's picture was painted with
  // (their pixels are still those of the last capture), and draws it into the stage.
  base::Error repaint(const redact::Snapshot& cur);

  stage st;
  source src;
  redact::Redactor redactor;
  std::optional<redact::Monitor> active;

 private:
  std::shared_ptr<redact::Registry> registry_;
  metrics& metrics_;
};

// ---- Scheduling ----

// Key frame debt and rate limit: the first key frame of a run goes out as soon as it is owed,
// each later one no earlier than interval after the previous one was produced, however many
// requests arrive in between.
class idrLimiter {
 public:
  explicit idrLimiter(base::Duration interval) : interval_(interval) {}
  void request() { pending_ = true; }
  // A key frame was produced at t (its encode's start).
  void sent(base::Time t);
  // Owe one, not to be tried before t + d.
  void retryAfter(base::Time t, base::Duration d);
  // When the owed key frame may go out; nullopt when nothing is owed.
  std::optional<base::Time> readyAt() const;
  bool ready(base::Time now) const;
  // The attempt at t counts as produced, and another key frame is owed.
  void retryIDR(base::Time t) {
    sent(t);
    request();
  }
  bool pending() const { return pending_; }

 private:
  base::Duration interval_;
  base::Time last_{};
  bool sentAny_ = false;
  bool pending_ = false;
  std::optional<base::Time> notUntil_;
};

// Debt after an encode that asked for a key frame and failed or produced nothing at t: a key
// frame re-send waits a full interval; any other kind is tried again from 1 ms later, the last
// produced key frame still governing the interval.
void keyframeDebt(idrLimiter& l, FrameKind kind, base::Time t);

// Heartbeat and refine timing. Refine times depend only on the last change and the last refine,
// the heartbeat time only on the last frame sent.
class idleSchedule {
 public:
  idleSchedule(base::Duration heartbeat, base::Duration refineDelay, int64_t refineFrames)
      : heartbeat_(heartbeat), refineDelay_(refineDelay), refineFrames_(refineFrames) {}
  // Nothing to re-send until the next frame is sent.
  void reset() {
    hasFrame_ = false;
    refined_ = 0;
  }
  // Every encode of any kind, successful or not.
  void resent(base::Time t) {
    hasFrame_ = true;
    lastSent_ = t;
  }
  // Every encode of a captured frame.
  void changed(base::Time t) {
    lastChange_ = t;
    refined_ = 0;
  }
  // Every encode of a refine frame.
  void refinedAt(base::Time t) {
    lastRefine_ = t;
    ++refined_;
  }
  struct due {
    base::Time t{};
    FrameKind kind = FrameKind::Heartbeat;
    bool ok = false;
  };
  due next(bool refinePossible, base::Duration frameInterval) const;
  void setRefineFrames(int64_t n) { refineFrames_ = n; }

 private:
  base::Duration heartbeat_, refineDelay_;
  int64_t refineFrames_;
  bool hasFrame_ = false;
  base::Time lastSent_{}, lastChange_{}, lastRefine_{};
  int64_t refined_ = 0;
};

// A doubling delay from base up to max.
class backoff {
 public:
  backoff(base::Duration base, base::Duration max) : base_(base), max_(max) {}
  base::Duration next();
  // True once after each reset, as long as next has not been called since.
  bool immediate();
  void reset() {
    cur_ = base::Duration{0};
    spent_ = false;
  }

 private:
  base::Duration base_, max_;
  base::Duration cur_{0};
  bool spent_ = false;
};

// The shortest sample duration: a little more than 1/90,000 s, so that the 90 kHz RTP clock
// moves on with every sample.
inline constexpr base::Duration kMinSampleDuration{11'112};

// The duration to stamp on a sample sent at now, and the media clock's new position. The media
// clock never goes backwards, advances at least kMinSampleDuration per sample, and measures the
// next gap from its own position, so it catches up after running ahead.
std::pair<base::Duration, base::Time> sampleDuration(std::optional<base::Time> last, base::Time now,
                                                     base::Duration frameInterval);

// ---- Monitor references ----

// Where a remembered monitor (its Index the position it was taken from) is in list: by ID;
// when no entry has an ID, by name, then among same-named entries by the remembered position,
// then by the top-left corner. nullopt when nothing decides.
std::optional<int64_t> findMonitor(const capture::Monitor& r,
                                   const std::vector<capture::Monitor>& list);

}  // namespace kestrova::pipeline::internal
