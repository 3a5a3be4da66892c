#include "platform/webrtc/cc/cc.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "platform/webrtc/cc/cc_internal.h"

namespace kestrova::cc {

namespace {

double toMs(base::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Packets sent within this span form one group: a frame's packets leave together and only
// the group as a whole says anything about the queue.
constexpr base::Duration kBurst = base::milliseconds(5);
// The window over which the receiver's acknowledged rate is measured.
constexpr base::Duration kAckedWindow = base::milliseconds(500);
// Beyond this many groups the gradient stops counting more towards the trend.
constexpr int kTrendGroups = 60;
// Sequence numbers this far below the newest seen are no longer remembered; reports of them
// are stale repeats and are dropped.
constexpr int64_t kSequenceMemory = 1 << 14;
// A jump between groups larger than this is a clock step or garbage, not a queue.
constexpr base::Duration kMaxGroupJump = base::seconds(3);

constexpr double kDecreaseFactor = 0.85;
constexpr double kAckedCeiling = 1.5;
constexpr double kIncreasePerSecond = 1.08;

constexpr base::Duration kLossWindowMin = base::milliseconds(500);
constexpr int64_t kLossWindowPackets = 20;
constexpr base::Duration kLossRaiseEvery = base::seconds(1);
// Receiver reports stand in for feedback only when feedback has stopped for this long.
constexpr base::Duration kFeedbackFresh = base::seconds(2);

int64_t clampRate(double v, const Bounds& b) {
  if (!(v == v)) return b.min;  // NaN
  if (v <= static_cast<double>(b.min)) return b.min;
  if (v >= static_cast<double>(b.max)) return b.max;
  return static_cast<int64_t>(v);
}

Bounds normalize(Bounds b) {
  if (b.min < 0) b.min = 0;
  if (b.max < b.min) b.max = b.min;
  b.initial = std::clamp(b.initial, b.min, b.max);
  return b;
}

// The landed loss-only rule, kept exactly as it was so that comparisons against it mean
// something.
class LossOnlyController final : public RateController {
 public:
  explicit LossOnlyController(Bounds b) : bounds_(normalize(b)), target_(bounds_.initial) {}

  void OnFeedback(base::Duration, std::span<const PacketResult>) override {}

  void OnReceiverReport(base::Duration, double fraction) override {
    const int64_t cur = target_;
    double next = static_cast<double>(cur);
    if (fraction > 0.10) {
      next = next * (1.0 - 0.5 * fraction);
    } else if (fraction < 0.02) {
      next = next * 1.08;
    }
    target_ = std::clamp(static_cast<int64_t>(next), bounds_.min, bounds_.max);
  }

  int64_t Target() const override { return target_; }

 private:
  const Bounds bounds_;
  int64_t target_;
};

class DelayAndLossController final : public RateController {
 public:
  explicit DelayAndLossController(Bounds b)
      : bounds_(normalize(b)),
        target_(bounds_.initial),
        delayBased_(static_cast<double>(bounds_.initial)),
        lossBased_(static_cast<double>(bounds_.initial)) {}

  void OnFeedback(base::Duration now, std::span<const PacketResult> packets) override {
    lastFeedback_ = now;
    std::vector<const PacketResult*> received;
    received.reserve(packets.size());
    for (const PacketResult& p : packets) Account(now, p, received);
    std::sort(received.begin(), received.end(), [](const PacketResult* a, const PacketResult* b) {
      return a->sendTime != b->sendTime ? a->sendTime < b->sendTime : a->sequence < b->sequence;
    });
    bool overuse = false;
    for (const PacketResult* p : received) {
      acked_.emplace(*p->arrivalTime, p->size);
      if (!newestArrival_ || *p->arrivalTime > *newestArrival_) newestArrival_ = p->arrivalTime;
      if (!firstArrival_) firstArrival_ = p->arrivalTime;
      if (Group(*p) == internal::Usage::kOver) overuse = true;
    }
    if (newestArrival_) {
      while (!acked_.empty() && acked_.begin()->first <= *newestArrival_ - kAckedWindow) {
        acked_.erase(acked_.begin());
      }
    }
    if (!received.empty()) {
      // The newest packet in the report left about one round trip (plus its queue) ago.
      const base::Duration sample = now - received.back()->sendTime;
      if (sample > base::Duration::zero() && sample < base::seconds(10)) {
        rtt_ = rtt_ ? (*rtt_ * 7 + sample) / 8 : sample;
      }
      haveDelayEstimate_ = true;
      Aimd(now, overuse ? internal::Usage::kOver : detector_.State());
    }
    if (lossWindowStart_ && lossTotal_ >= kLossWindowPackets &&
        now - *lossWindowStart_ >= kLossWindowMin) {
      const double fraction = static_cast<double>(lossLost_) / static_cast<double>(lossTotal_);
      lossTotal_ = lossLost_ = 0;
      lossWindowStart_.reset();
      ++lossWindowId_;
      OnLoss(now, fraction);
    }
    Combine();
  }

  void OnReceiverReport(base::Duration now, double fraction) override {
    if (!(fraction == fraction)) return;
    if (lastFeedback_ && now - *lastFeedback_ < kFeedbackFresh) return;
    OnLoss(now, std::clamp(fraction, 0.0, 1.0));
    Combine();
  }

  int64_t Target() const override { return target_; }

 private:
  enum class State { kHold, kIncrease, kDecrease };

  struct Seen {
    bool received = false;
    uint64_t lossWindow = 0;
  };

  struct PacketGroup {
    base::Duration firstSend{};
    base::Duration lastSend{};
    base::Duration lastArrival{};
  };

  // Counts the packet once for loss and collects it for the delay model if it is newly
  // received.
  void Account(base::Duration now, const PacketResult& p,
               std::vector<const PacketResult*>& received) {
    if (p.size <= 0) return;
    if (newestSequence_ && p.sequence < *newestSequence_ - kSequenceMemory) return;
    auto it = seen_.find(p.sequence);
    if (it == seen_.end()) {
      if (!lossWindowStart_) lossWindowStart_ = now;
      seen_.emplace(p.sequence, Seen{p.arrivalTime.has_value(), lossWindowId_});
      ++lossTotal_;
      if (!p.arrivalTime) ++lossLost_;
      if (!newestSequence_ || p.sequence > *newestSequence_) {
        newestSequence_ = p.sequence;
        seen_.erase(seen_.begin(), seen_.lower_bound(p.sequence - kSequenceMemory));
      }
      if (p.arrivalTime) received.push_back(&p);
      return;
    }
    if (it->second.received || !p.arrivalTime) return;
    // Reported lost before, arrived after all.
    it->second.received = true;
    if (it->second.lossWindow == lossWindowId_ && lossLost_ > 0) --lossLost_;
    received.push_back(&p);
  }

  // Feeds one received packet (in send order) into the grouping; returns the detector's
  // verdict when it closed a group.
  internal::Usage Group(const PacketResult& p) {
    const base::Duration arrival = *p.arrivalTime;
    if (!current_) {
      current_ = PacketGroup{p.sendTime, p.sendTime, arrival};
      return detector_.State();
    }
    PacketGroup& g = *current_;
    if (p.sendTime < g.firstSend) return detector_.State();  // a late one of a closed group
    const base::Duration arrivalDelta = arrival - g.lastArrival;
    const bool sameBurst = p.sendTime - g.firstSend <= kBurst;
    // Packets that queued behind one another and came out together also belong to the group:
    // they arrive close together and sooner than they were sent apart.
    const bool caughtUp = arrivalDelta >= base::Duration::zero() && arrivalDelta < kBurst &&
                          arrivalDelta - (p.sendTime - g.lastSend) < base::Duration::zero();
    if (sameBurst || caughtUp) {
      g.lastSend = std::max(g.lastSend, p.sendTime);
      g.lastArrival = std::max(g.lastArrival, arrival);
      return detector_.State();
    }
    internal::Usage usage = detector_.State();
    if (previous_) {
      const base::Duration sendDelta = g.lastSend - previous_->lastSend;
      const base::Duration recvDelta = g.lastArrival - previous_->lastArrival;
      const base::Duration variation = recvDelta - sendDelta;
      if (recvDelta < base::Duration::zero() || variation > kMaxGroupJump ||
          variation < -kMaxGroupJump) {
        // The receiver's clock stepped, or the times are garbage: start over from this group.
        previous_.reset();
      } else {
        filter_.Update(toMs(variation), toMs(sendDelta));
        const double trend = filter_.Gradient() * std::min(filter_.Samples(), kTrendGroups);
        usage = detector_.Detect(trend, toMs(sendDelta), g.lastArrival);
      }
    }
    previous_ = g;
    current_ = PacketGroup{p.sendTime, p.sendTime, arrival};
    return usage;
  }

  std::optional<double> AckedRate() const {
    if (!firstArrival_ || !newestArrival_ || *newestArrival_ - *firstArrival_ < kAckedWindow) {
      return std::nullopt;
    }
    int64_t bytes = 0;
    for (const auto& [at, size] : acked_) bytes += size;
    return static_cast<double>(bytes) * 8 / std::chrono::duration<double>(kAckedWindow).count();
  }

  base::Duration ResponseTime() const {
    return base::milliseconds(100) + rtt_.value_or(base::milliseconds(100));
  }

  void Aimd(base::Duration now, internal::Usage usage) {
    switch (usage) {
      case internal::Usage::kOver:
        state_ = State::kDecrease;
        break;
      case internal::Usage::kUnder:
        state_ = State::kHold;
        break;
      case internal::Usage::kNormal:
        if (state_ == State::kHold) {
          state_ = State::kIncrease;
        } else if (state_ == State::kDecrease) {
          state_ = State::kHold;
        }
        break;
    }
    base::Duration dt = lastAimd_ ? now - *lastAimd_ : base::Duration::zero();
    dt = std::clamp(dt, base::Duration::zero(), base::Duration(base::seconds(1)));
    lastAimd_ = now;
    const std::optional<double> acked = AckedRate();
    double next = delayBased_;
    if (state_ == State::kIncrease) {
      if (acked && linkMean_ && *acked > *linkMean_ + 3 * LinkDeviation()) linkMean_.reset();
      const bool nearCongestion =
          acked && linkMean_ && std::abs(*acked - *linkMean_) <= 3 * LinkDeviation();
      const double seconds = std::chrono::duration<double>(dt).count();
      const double responseSeconds = std::chrono::duration<double>(ResponseTime()).count();
      if (nearCongestion) {
        // About one packet per response time: probe gently where the link gave up last time.
        const double perFrame = next / 30;
        const double packets = std::max(1.0, std::ceil(perFrame / (1200 * 8)));
        const double packetBits = perFrame / packets;
        const double share = 0.5 * std::min(1.0, seconds / responseSeconds);
        next += std::max(1000.0, share * packetBits);
      } else {
        next *= std::pow(kIncreasePerSecond, seconds);
      }
      // The estimate must not run away from what the sender actually gets through.
      if (acked) next = std::max(delayBased_, std::min(next, kAckedCeiling * *acked));
    } else if (state_ == State::kDecrease) {
      // Repeated on every report while the overuse lasts: the acknowledged rate stays at the
      // link's while its queue drains, so this settles rather than compounds, and follows the
      // window as the rate from before a capacity drop leaves it.
      next = std::min(next, kDecreaseFactor * acked.value_or(next));
      if (acked) NoteCongestion(*acked);
    }
    delayBased_ = static_cast<double>(clampRate(next, bounds_));
  }

  // Remembers the rate the link gave at a congestion point, to tell probing near it from
  // probing far from it.
  void NoteCongestion(double acked) {
    if (!linkMean_ || std::abs(acked - *linkMean_) > 3 * LinkDeviation()) {
      linkMean_ = acked;
      linkVar_ = 0;
      return;
    }
    const double diff = acked - *linkMean_;
    *linkMean_ += 0.05 * diff;
    linkVar_ = 0.95 * linkVar_ + 0.05 * diff * diff;
  }

  double LinkDeviation() const {
    return std::max(std::sqrt(linkVar_), 0.02 * linkMean_.value_or(0));
  }

  void OnLoss(base::Duration now, double fraction) {
    if (fraction > 0.10) {
      lossBased_ = static_cast<double>(target_) * (1 - 0.5 * fraction);
      lastLossRaise_ = now;
    } else if (fraction < 0.02) {
      if (!lastLossRaise_ || now - *lastLossRaise_ >= kLossRaiseEvery) {
        lossBased_ *= 1.05;
        lastLossRaise_ = now;
      }
    }
    lossBased_ = static_cast<double>(clampRate(lossBased_, bounds_));
  }

  void Combine() {
    double v = lossBased_;
    if (haveDelayEstimate_) {
      // The loss-based bound matters only while it holds the target below the delay-based
      // estimate (recovering from a cut); once it has climbed back it lifts, or its slow
      // 5 % steps would pace every later increase.
      if (lossBased_ >= delayBased_) lossBased_ = static_cast<double>(bounds_.max);
      v = std::min(v, delayBased_);
    }
    target_ = clampRate(v, bounds_);
  }

  const Bounds bounds_;
  int64_t target_;
  double delayBased_;
  double lossBased_;
  bool haveDelayEstimate_ = false;
  std::optional<base::Duration> lastFeedback_;

  // Loss accounting.
  std::map<int64_t, Seen> seen_;
  std::optional<int64_t> newestSequence_;
  std::optional<base::Duration> lossWindowStart_;
  int64_t lossTotal_ = 0;
  int64_t lossLost_ = 0;
  uint64_t lossWindowId_ = 0;
  std::optional<base::Duration> lastLossRaise_;

  // Acknowledged rate (receiver's clock).
  std::multimap<base::Duration, int64_t> acked_;
  std::optional<base::Duration> firstArrival_;
  std::optional<base::Duration> newestArrival_;

  // Delay model.
  std::optional<PacketGroup> current_;
  std::optional<PacketGroup> previous_;
  internal::DelayGradientFilter filter_;
  internal::OveruseDetector detector_;

  // Rate control.
  State state_ = State::kIncrease;
  std::optional<base::Duration> lastAimd_;
  std::optional<base::Duration> rtt_;
  std::optional<double> linkMean_;
  double linkVar_ = 0;
};

}  // namespace

namespace internal {

void DelayGradientFilter::Update(double d, double sendDeltaMs) {
  sendDeltas_[static_cast<size_t>(next_)] = std::max(sendDeltaMs, 0.0);
  next_ = (next_ + 1) % kRateWindow;
  ++samples_;
  // The noise estimate forgets at a pace set by the fastest recent group rate, normalised to
  // 30 groups a second.
  double shortest = std::numeric_limits<double>::infinity();
  for (int i = 0; i < std::min(samples_, kRateWindow); ++i) {
    if (sendDeltas_[static_cast<size_t>(i)] > 0) {
      shortest = std::min(shortest, sendDeltas_[static_cast<size_t>(i)]);
    }
  }
  const double groupsPerSecond = std::isfinite(shortest) ? 1000 / shortest : 30;
  constexpr double kChi = 0.01;
  const double alpha = std::pow(1 - kChi, 30 / std::max(groupsPerSecond, 1.0));

  const double z = d - gradient_;
  const double bound = 3 * std::sqrt(noise_);
  const double clipped = std::clamp(z, -bound, bound);
  noise_ = std::max(alpha * noise_ + (1 - alpha) * clipped * clipped, 1.0);

  constexpr double kProcessNoise = 1e-3;
  const double prior = error_ + kProcessNoise;
  const double gain = prior / (noise_ + prior);
  gradient_ += gain * z;
  error_ = (1 - gain) * prior;
}

Usage OveruseDetector::Detect(double trendMs, double sendDeltaMs, base::Duration at) {
  if (trendMs > threshold_) {
    overMs_ = overMs_ < 0 ? sendDeltaMs / 2 : overMs_ + sendDeltaMs;
    ++overGroups_;
    // Only a trend that holds for a while and is not already easing is congestion. It is
    // compared with itself a frame's time back, since within a frame's packets it wobbles,
    // and with the group before: the filter lags, so after a group that arrived late and the
    // next ones that caught up (a receiver whose thread was not running, a burst of cross
    // traffic come and gone) the trend stays above the threshold for a few groups while it
    // falls, and a frame's time back it was still low. One group alone is never enough,
    // however far apart the groups are.
    if (overMs_ > 10 && overGroups_ > 1 && trendMs >= TrendBefore(at) && trendMs >= lastTrend_) {
      state_ = Usage::kOver;
    }
  } else if (trendMs < -threshold_) {
    overMs_ = -1;
    overGroups_ = 0;
    state_ = Usage::kUnder;
  } else {
    overMs_ = -1;
    overGroups_ = 0;
    state_ = Usage::kNormal;
  }
  lastTrend_ = trendMs;
  history_.emplace_back(at, trendMs);
  while (history_.size() > 1 && at - history_[1].first >= kTrendLookback) history_.pop_front();
  UpdateThreshold(trendMs, at);
  return state_;
}

double OveruseDetector::TrendBefore(base::Duration at) const {
  // The newest trend at least the lookback old; failing that, the oldest kept.
  double v = history_.empty() ? 0 : history_.front().second;
  for (const auto& [when, trend] : history_) {
    if (at - when < kTrendLookback) break;
    v = trend;
  }
  return v;
}

void OveruseDetector::UpdateThreshold(double trendMs, base::Duration at) {
  if (!lastUpdate_) lastUpdate_ = at;
  const double magnitude = std::abs(trendMs);
  // A spike far above the threshold (a route change, a burst of cross traffic) must not drag
  // it up with it.
  if (magnitude - threshold_ > 15) {
    lastUpdate_ = at;
    return;
  }
  // Only a trend above the threshold pulls it up quickly: a queue draining after a cut of
  // our own is no reason to become deaf to the next overuse.
  const double k = trendMs > threshold_ ? 0.01 : 0.00018;
  const double dt = std::clamp(toMs(at - *lastUpdate_), 0.0, 100.0);
  threshold_ += k * (magnitude - threshold_) * dt;
  threshold_ = std::clamp(threshold_, kMinThresholdMs, kMaxThresholdMs);
  lastUpdate_ = at;
}

}  // namespace internal

std::unique_ptr<RateController> RateController::New(Kind kind, Bounds bounds) {
  if (kind == Kind::kLossOnly) return std::make_unique<LossOnlyController>(bounds);
  return std::make_unique<DelayAndLossController>(bounds);
}

// ---- pacer

namespace {
constexpr base::Duration kPacingInterval = base::milliseconds(5);
constexpr double kPacerMtu = 1200;
}  // namespace

Pacer::Pacer(int64_t rateBps) : rate_(std::max<int64_t>(rateBps, 1)) {}

void Pacer::SetRate(int64_t rateBps) { rate_ = std::max<int64_t>(rateBps, 1); }

int64_t Pacer::Rate() const { return rate_; }

double Pacer::IntervalBytes() const {
  return std::max(
      static_cast<double>(rate_) / 8 * std::chrono::duration<double>(kPacingInterval).count(),
      kPacerMtu);
}

double Pacer::LevelAt(base::Duration now) const {
  if (now <= last_) return level_;
  const double drained =
      static_cast<double>(rate_) / 8 * std::chrono::duration<double>(now - last_).count();
  return std::max(0.0, level_ - drained);
}

base::Duration Pacer::ReadyAt(base::Duration now) const {
  // Room for one more full-size packet within the interval: a burst never exceeds it.
  const double excess = LevelAt(now) - std::max(IntervalBytes() - kPacerMtu, 0.0);
  if (excess <= 0) return now;
  const double seconds = excess * 8 / static_cast<double>(rate_);
  const auto wait = std::chrono::duration_cast<base::Duration>(
      std::chrono::duration<double>(std::min(seconds, 1e9)));
  return std::max(now, last_) + wait + base::nanoseconds(1);
}

void Pacer::Sent(base::Duration now, int64_t size) {
  level_ = LevelAt(now) + static_cast<double>(std::max<int64_t>(size, 0));
  last_ = std::max(now, last_);
}

// ---- sequence numbers

int64_t SequenceUnwrapper::Unwrap(uint16_t seq) {
  if (!last_) {
    last_ = seq;
    return seq;
  }
  const auto step =
      static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(*last_)));
  *last_ += step;
  return *last_;
}

}  // namespace kestrova::cc
