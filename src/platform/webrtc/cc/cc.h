// Send-side congestion control of one peer connection, free of any media stack: the rate
// controller that turns transport-wide feedback (and receiver reports) into a target bit rate,
// and the leaky bucket that paces outgoing packets at that rate.
//
// Both are plain state machines driven with explicit times, so that recorded or simulated
// feedback replays exactly; the stack's glue owns the thread and the clock. Neither is
// thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/time.h"

namespace kestrova::cc {

// One sent packet as a transport-wide feedback report accounts for it.
struct PacketResult {
  // Transport-wide sequence number, unwrapped (grows past 65535).
  int64_t sequence = 0;
  // When it left the pacer, on the sender's clock.
  base::Duration sendTime{};
  // When it arrived, on the receiver's clock (an unknown offset from the sender's); absent
  // when the report says it was lost.
  std::optional<base::Duration> arrivalTime;
  // Bytes on the wire above UDP: the RTP packet with its headers.
  int64_t size = 0;
};

// Bits per second.
struct Bounds {
  int64_t min = 0;
  int64_t initial = 0;
  int64_t max = 0;
};

enum class Kind {
  // Delay-based estimate (arrival-time filter, overuse detector, AIMD) bounded by the
  // loss-based one: what every connection uses.
  kDelayAndLoss,
  // The loss-based half alone, fed from receiver reports: kept to compare against.
  kLossOnly,
};

class RateController {
 public:
  // The target starts at bounds.initial (clamped into [min, max]) and never leaves [min, max].
  static std::unique_ptr<RateController> New(Kind kind, Bounds bounds);
  virtual ~RateController() = default;

  // One transport-wide feedback report that arrived at now (sender's clock). packets are
  // normally in sequence order, but any order is taken; a packet may appear in a later report
  // again (reports overlap) and counts once: reported lost and later received, it counts as
  // received. Packets without a positive size, and packets far older (by sequence) than the
  // newest one seen, are ignored.
  //
  // kDelayAndLoss: the loss-based part takes the loss fraction over windows of at least
  // 500 ms and 20 packets; above 10 % it cuts the current target by half the fraction, below
  // 2 % it raises its own estimate by 5 %, at most once a second, and once that is back above
  // the delay-based estimate it stops bounding the target until the next cut. The delay-based
  // part never
  // raises its estimate above 1.5 times the rate the receiver acknowledged over the last
  // 500 ms, but does not cut it for that alone: a sender that sends less than it may (a still
  // screen) keeps its estimate. kLossOnly ignores feedback.
  virtual void OnFeedback(base::Duration now, std::span<const PacketResult> packets) = 0;
  // One receiver report for the media this side sends: the fraction lost since the previous
  // report (0..1). kDelayAndLoss uses it only while no feedback has come for 2 s (feedback
  // counts the same losses more finely); kLossOnly applies every report: above 10 % the
  // target is cut by half the fraction, below 2 % it grows by 8 %.
  virtual void OnReceiverReport(base::Duration now, double fractionLost) = 0;
  // The current target, bits per second.
  virtual int64_t Target() const = 0;
};

// A leaky bucket: bytes drain at the rate; a packet may leave while what is in the bucket
// stays within one pacing interval's worth, so a key frame's burst is spread out instead of
// hitting the link at once.
//
// The interval is 5 ms at the rate, never less than one 1200-byte packet; the next packet may
// leave once the bucket has room for a full-size packet within it. An idle bucket is empty,
// not in credit: after a pause at most one interval's worth leaves at once.
class Pacer {
 public:
  // Rates below 1 bit per second count as 1.
  explicit Pacer(int64_t rateBps);
  // Applies to everything still in the bucket, from the last packet sent on.
  void SetRate(int64_t rateBps);
  int64_t Rate() const;
  // The earliest time, not before now, at which the next packet may leave.
  base::Duration ReadyAt(base::Duration now) const;
  // Counts a packet of size bytes that left at now.
  void Sent(base::Duration now, int64_t size);

 private:
  double LevelAt(base::Duration now) const;
  double IntervalBytes() const;

  int64_t rate_;
  double level_ = 0;  // bytes in the bucket at last_
  base::Duration last_{};
};

// Turns the 16-bit transport-wide sequence numbers of feedback into the growing numbers of
// PacketResult::sequence. Each number is taken as the nearest, forwards or backwards, to the
// previous one, so wraps, duplicates and reordering by fewer than 32768 come out right. The
// first number is returned as it is; a number older than it comes out negative.
class SequenceUnwrapper {
 public:
  int64_t Unwrap(uint16_t seq);

 private:
  std::optional<int64_t> last_;
};

}  // namespace kestrova::cc
