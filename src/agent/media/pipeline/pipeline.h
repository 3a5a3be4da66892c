// The video pipeline of one session: what it hands the encoder for every picture, and the
// account it keeps of what it did.
#pragma once

#include <cstdint>
#include <string>

#include "agent/media/redact/redact.h"
#include "agent/media/yuv/yuv.h"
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
}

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

 private:
  friend class internal::stage;
  yuv::I420* img_ = nullptr;
  FrameKind kind_ = FrameKind::Captured;
  uint64_t redactVersion_ = 0;
  int64_t redactRects_ = 0;
  base::Time capturedAt_{};
  uint64_t seq_ = 0;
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

}  // namespace kestrova::pipeline
