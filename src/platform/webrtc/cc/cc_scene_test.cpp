// The rate controller against a simulated bottleneck: a sender pacing 30 frames a second at
// the controller's target, a FIFO link with a byte limit, random loss and cross traffic, and a
// receiver that answers with transport-wide feedback every 100 ms on its own clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/cc/cc.h"

namespace kestrova::cc {
namespace {

using base::Duration;
using base::milliseconds;
using base::seconds;

constexpr int64_t kSceneMtu = 1200;
constexpr Duration kNever = Duration::max();

double sceneSeconds(Duration d) { return std::chrono::duration<double>(d).count(); }

Duration bitsTime(int64_t bytes, int64_t rateBps) {
  return std::chrono::duration_cast<Duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) * 8 / static_cast<double>(rateBps)));
}

// A deterministic generator, so that a scene replays the same on every machine.
class SceneRandom {
 public:
  explicit SceneRandom(uint64_t seed) : state_(seed) {}
  double Uniform() {
    state_ += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) / static_cast<double>(1ULL << 53);
  }

 private:
  uint64_t state_;
};

struct LinkPhase {
  Duration from;
  int64_t rateBps;
  double loss = 0;
};

struct SceneSpec {
  std::string name;
  Duration length;
  std::vector<LinkPhase> phases;  // by time, the first from zero
  Duration oneWay = milliseconds(20);
  int64_t queueBytes = 150000;
  double crossShare = 0;  // constant cross traffic, a share of the link's rate
  bool overlappingReports = false;
  // The receiver stamps each arrival up to this late (a busy receiving thread), never earlier
  // than the arrival before it.
  Duration stampJitter{};
  Bounds bounds{150000, 1500000, 20000000};
  Kind kind = Kind::kDelayAndLoss;
  uint64_t seed = 1;
};

struct TargetSample {
  Duration at;
  int64_t target;
  int64_t link;
};

struct MediaDelay {
  Duration sent;
  Duration queuing;  // one-way delay less propagation
};

struct SceneTrace {
  std::vector<TargetSample> targets;  // every 100 ms
  std::vector<MediaDelay> delays;
  std::vector<int64_t> feedbackSizes;

  double MeanTarget(Duration from, Duration to) const {
    double sum = 0;
    int n = 0;
    for (const TargetSample& s : targets) {
      if (s.at >= from && s.at < to) {
        sum += static_cast<double>(s.target);
        ++n;
      }
    }
    return n ? sum / n : 0;
  }
  int64_t MinTarget(Duration from, Duration to) const {
    int64_t v = std::numeric_limits<int64_t>::max();
    for (const TargetSample& s : targets) {
      if (s.at >= from && s.at < to) v = std::min(v, s.target);
    }
    return v;
  }
  // The first sample at or after from that meets pred; kNever if none.
  Duration FirstWhen(Duration from, const std::function<bool(const TargetSample&)>& pred) const {
    for (const TargetSample& s : targets) {
      if (s.at >= from && pred(s)) return s.at;
    }
    return kNever;
  }
  Duration QueuingPercentile(Duration from, Duration to, double q) const {
    std::vector<Duration> v;
    for (const MediaDelay& d : delays) {
      if (d.sent >= from && d.sent < to) v.push_back(d.queuing);
    }
    if (v.empty()) return Duration::zero();
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
  }
  // When, after from, every later packet (up to to) queued for less than limit.
  Duration QueuingBelowFrom(Duration from, Duration to, Duration limit) const {
    Duration last = from;
    for (const MediaDelay& d : delays) {
      if (d.sent >= from && d.sent < to && d.queuing >= limit) last = d.sent;
    }
    return last;
  }
};

class LinkScene {
 public:
  explicit LinkScene(SceneSpec spec)
      : spec_(std::move(spec)),
        cc_(RateController::New(spec_.kind, spec_.bounds)),
        pacer_(cc_->Target()),
        random_(spec_.seed) {}

  SceneTrace Run() {
    nextCross_ = spec_.crossShare > 0 ? Duration::zero() : kNever;
    while (true) {
      Duration next = std::min({nextFrameAt(), PaceAt(), serviceEnd_, PropagatedAt(), nextReport_,
                                FeedbackAt(), nextReceiverReport_, nextCross_, nextSample_});
      if (next >= spec_.length) break;
      now_ = next;
      if (serviceEnd_ == now_) {
        FinishService();
      } else if (PropagatedAt() == now_) {
        Deliver();
      } else if (FeedbackAt() == now_) {
        TakeFeedback();
      } else if (nextReport_ == now_) {
        MakeReport();
      } else if (nextReceiverReport_ == now_) {
        MakeReceiverReport();
      } else if (nextFrameAt() == now_) {
        MakeFrame();
      } else if (nextCross_ == now_) {
        SendCross();
      } else if (PaceAt() == now_) {
        PaceOne();
      } else {
        trace_.targets.push_back({now_, cc_->Target(), Phase().rateBps});
        nextSample_ += milliseconds(100);
      }
    }
    return std::move(trace_);
  }

 private:
  struct Packet {
    int64_t seq = -1;  // -1: cross traffic
    int64_t size = 0;
    Duration sent{};
  };

  // The receiver's clock runs far from the sender's, so only differences can mean anything.
  static constexpr Duration kReceiverOffset = -seconds(7321) + milliseconds(3);

  const LinkPhase& Phase() const {
    const LinkPhase* p = &spec_.phases.front();
    for (const LinkPhase& q : spec_.phases) {
      if (q.from <= now_) p = &q;
    }
    return *p;
  }

  Duration nextFrameAt() const { return Duration(seconds(frame_)) / 30; }
  Duration PaceAt() const { return pacerQueue_.empty() ? kNever : pacer_.ReadyAt(now_); }
  Duration PropagatedAt() const {
    return propagating_.empty() ? kNever : propagating_.front().first;
  }
  Duration FeedbackAt() const { return feedback_.empty() ? kNever : feedback_.front().first; }

  void MakeFrame() {
    ++frame_;
    // An encoder that cannot get its frames out skips one rather than queue without end.
    if (pacerBytes_ * 8 > cc_->Target() / 2) return;
    int64_t bytes = cc_->Target() / 30 / 8;
    while (bytes > 0) {
      const int64_t size = std::min(bytes, kSceneMtu);
      pacerQueue_.push_back(std::max<int64_t>(size, 100));
      pacerBytes_ += pacerQueue_.back();
      bytes -= size;
    }
  }

  void PaceOne() {
    const int64_t size = pacerQueue_.front();
    pacerQueue_.pop_front();
    pacerBytes_ -= size;
    pacer_.Sent(now_, size);
    const int64_t seq = nextSeq_++;
    sentAt_.push_back(now_);
    sentSize_.push_back(size);
    Enter(Packet{seq, size, now_});
  }

  void SendCross() {
    const int64_t rate =
        static_cast<int64_t>(spec_.crossShare * static_cast<double>(Phase().rateBps));
    Enter(Packet{-1, kSceneMtu, now_});
    nextCross_ = now_ + bitsTime(kSceneMtu, std::max<int64_t>(rate, 1));
  }

  void Enter(const Packet& p) {
    if (random_.Uniform() < Phase().loss) return;
    if (queueBytes_ + p.size > spec_.queueBytes) return;
    queue_.push_back(p);
    queueBytes_ += p.size;
    if (serviceEnd_ == kNever) serviceEnd_ = now_ + bitsTime(p.size, Phase().rateBps);
  }

  void FinishService() {
    const Packet p = queue_.front();
    queue_.pop_front();
    queueBytes_ -= p.size;
    propagating_.emplace_back(now_ + spec_.oneWay, p);
    serviceEnd_ = queue_.empty() ? kNever : now_ + bitsTime(queue_.front().size, Phase().rateBps);
  }

  void Deliver() {
    const Packet p = propagating_.front().second;
    propagating_.pop_front();
    if (p.seq < 0) return;
    trace_.delays.push_back({p.sent, now_ - p.sent - spec_.oneWay});
    Duration stamp = now_;
    if (spec_.stampJitter > Duration::zero()) {
      stamp =
          std::max(lastStamp_,
                   now_ + Duration(static_cast<int64_t>(
                              random_.Uniform() * static_cast<double>(spec_.stampJitter.count()))));
      lastStamp_ = stamp;
    }
    arrivals_[p.seq] = stamp + kReceiverOffset;
    highest_ = std::max(highest_, p.seq);
    ++rrReceived_;
  }

  void MakeReport() {
    nextReport_ += milliseconds(100);
    if (highest_ < reportFrom_) return;
    const int64_t from =
        spec_.overlappingReports ? std::max<int64_t>(0, reportFrom_ - 7) : reportFrom_;
    std::vector<std::pair<int64_t, std::optional<Duration>>> report;
    for (int64_t s = from; s <= highest_; ++s) {
      auto it = arrivals_.find(s);
      report.emplace_back(
          s, it == arrivals_.end() ? std::nullopt : std::optional<Duration>(it->second));
    }
    reportFrom_ = highest_ + 1;
    arrivals_.erase(arrivals_.begin(), arrivals_.lower_bound(from));
    feedback_.emplace_back(now_ + spec_.oneWay, std::move(report));
  }

  void TakeFeedback() {
    std::vector<PacketResult> results;
    for (const auto& [seq, arrival] : feedback_.front().second) {
      results.push_back(PacketResult{seq, sentAt_[static_cast<size_t>(seq)], arrival,
                                     sentSize_[static_cast<size_t>(seq)]});
    }
    feedback_.pop_front();
    trace_.feedbackSizes.push_back(static_cast<int64_t>(results.size()));
    cc_->OnFeedback(now_, results);
    pacer_.SetRate(cc_->Target());
  }

  void MakeReceiverReport() {
    nextReceiverReport_ += seconds(1);
    const int64_t expected = highest_ + 1 - rrExpectedBase_;
    if (expected <= 0) return;
    const double lost = std::clamp(
        static_cast<double>(expected - rrReceived_) / static_cast<double>(expected), 0.0, 1.0);
    rrExpectedBase_ = highest_ + 1;
    rrReceived_ = 0;
    // Delivered at once: receiver reports are rare enough that their delay does not matter.
    cc_->OnReceiverReport(now_ + spec_.oneWay, lost);
    pacer_.SetRate(cc_->Target());
  }

  SceneSpec spec_;
  std::unique_ptr<RateController> cc_;
  Pacer pacer_;
  SceneRandom random_;
  SceneTrace trace_;
  Duration now_{};

  int64_t frame_ = 0;
  std::deque<int64_t> pacerQueue_;
  int64_t pacerBytes_ = 0;
  int64_t nextSeq_ = 0;
  std::vector<Duration> sentAt_;
  std::vector<int64_t> sentSize_;
  Duration nextCross_ = kNever;

  std::deque<Packet> queue_;
  int64_t queueBytes_ = 0;
  Duration serviceEnd_ = kNever;
  std::deque<std::pair<Duration, Packet>> propagating_;

  std::map<int64_t, Duration> arrivals_;
  int64_t highest_ = -1;
  int64_t reportFrom_ = 0;
  Duration nextReport_ = milliseconds(100);
  std::deque<std::pair<Duration, std::vector<std::pair<int64_t, std::optional<Duration>>>>>
      feedback_;
  Duration nextReceiverReport_ = seconds(1);
  int64_t rrExpectedBase_ = 0;
  int64_t rrReceived_ = 0;
  Duration lastStamp_{};

  Duration nextSample_{};
};

std::string mbps(double bps) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f Mbit/s", bps / 1e6);
  return buf;
}

std::string secs(Duration d) {
  if (d == kNever) return "never";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", sceneSeconds(d));
  return buf;
}

std::string msecs(Duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f ms", sceneSeconds(d) * 1000);
  return buf;
}

struct SceneCase {
  SceneSpec spec;
  std::function<void(const SceneSpec&, const SceneTrace&)> check;
};

// Steady state within 20 % of the rate left to us, queues short.
void expectSteady(const SceneSpec& spec, const SceneTrace& t, Duration from, Duration to,
                  double available) {
  const double mean = t.MeanTarget(from, to);
  const Duration p95 = t.QueuingPercentile(from, to, 0.95);
  std::printf("[scene %s] %s to %s: mean target %s = %.2f of %s, p95 queuing %s\n",
              spec.name.c_str(), secs(from).c_str(), secs(to).c_str(), mbps(mean).c_str(),
              mean / available, mbps(available).c_str(), msecs(p95).c_str());
  EXPECT_GT(mean, 0.8 * available) << spec.name;
  EXPECT_LT(mean, 1.2 * available) << spec.name;
  EXPECT_LT(p95, milliseconds(100)) << spec.name;
}

TEST(CongestionSceneTest, SettlesNearTheLinkAndReactsInTime) {
  const std::vector<SceneCase> cases = {
      {{.name = "steady 4 Mbit/s, 40 ms RTT",
        .length = seconds(60),
        .phases = {{Duration::zero(), 4000000}}},
       [](const SceneSpec& s, const SceneTrace& t) {
         const Duration reach = t.FirstWhen(Duration::zero(), [](const TargetSample& x) {
           return x.target >= 0.8 * static_cast<double>(x.link);
         });
         std::printf("[scene %s] 80 %% of the link after %s\n", s.name.c_str(),
                     secs(reach).c_str());
         expectSteady(s, t, seconds(30), s.length, 4e6);
       }},
      {{.name = "steady 4 Mbit/s, overlapping reports",
        .length = seconds(60),
        .phases = {{Duration::zero(), 4000000}},
        .overlappingReports = true},
       [](const SceneSpec& s, const SceneTrace& t) {
         expectSteady(s, t, seconds(30), s.length, 4e6);
       }},
      {{.name = "step down 5 -> 1.5 Mbit/s",
        .length = seconds(50),
        .phases = {{Duration::zero(), 5000000}, {seconds(30), 1500000}}},
       [](const SceneSpec& s, const SceneTrace& t) {
         const Duration step = seconds(30);
         expectSteady(s, t, seconds(20), step, 5e6);
         const Duration below =
             t.FirstWhen(step, [](const TargetSample& x) { return x.target < x.link; });
         const Duration drained = t.QueuingBelowFrom(step, s.length, milliseconds(100));
         std::printf(
             "[scene %s] below the link %s after the step; queuing under 100 ms %s "
             "after; lowest target %s\n",
             s.name.c_str(), secs(below - step).c_str(), secs(drained - step).c_str(),
             mbps(static_cast<double>(t.MinTarget(step, s.length))).c_str());
         EXPECT_LE(below - step, seconds(2));
         // Measured 4.0 s: each report cuts to 0.85 of the rate acknowledged over the last
         // 500 ms, which still holds the old link's rate for half a second, so the queue peaks
         // near 800 ms and then drains at about 15 % of the new link.
         EXPECT_LE(drained - step, milliseconds(4500));
         expectSteady(s, t, step + seconds(5), s.length, 1.5e6);
       }},
      {{.name = "step up 1.5 -> 5 Mbit/s",
        .length = seconds(80),
        .phases = {{Duration::zero(), 1500000}, {seconds(30), 5000000}}},
       [](const SceneSpec& s, const SceneTrace& t) {
         const Duration step = seconds(30);
         expectSteady(s, t, seconds(15), step, 1.5e6);
         const Duration reach = t.FirstWhen(step, [](const TargetSample& x) {
           return x.target >= 0.8 * static_cast<double>(x.link);
         });
         std::printf("[scene %s] 80 %% of the new rate %s after the step\n", s.name.c_str(),
                     secs(reach - step).c_str());
         // Measured 17.8 s. 1.5 -> 4 Mbit/s at 8 %/s alone is 12.7 s; before that the
         // controller probes by about a packet per response time near the rate it last saw
         // congestion at, until the acknowledged rate leaves that neighbourhood (6 % above).
         EXPECT_LE(reach - step, seconds(25));
         expectSteady(s, t, step + seconds(30), s.length, 5e6);
       }},
      {{.name = "loss burst 15 % for 3 s on 4 Mbit/s",
        .length = seconds(60),
        .phases = {{Duration::zero(), 4000000},
                   {seconds(30), 4000000, 0.15},
                   {seconds(33), 4000000}}},
       [](const SceneSpec& s, const SceneTrace& t) {
         const double before = t.MeanTarget(seconds(25), seconds(30));
         const double low = static_cast<double>(t.MinTarget(seconds(30), seconds(34)));
         const Duration back = t.FirstWhen(seconds(33), [&](const TargetSample& x) {
           return static_cast<double>(x.target) >= 0.8 * 4e6;
         });
         std::printf(
             "[scene %s] before %s, lowest %s, back at 80 %% of the link %s after the "
             "burst\n",
             s.name.c_str(), mbps(before).c_str(), mbps(low).c_str(),
             secs(back - seconds(33)).c_str());
         EXPECT_LT(low, 0.8 * before);
         EXPECT_LE(back - seconds(33), seconds(15));
       }},
      {{.name = "competing constant flow, half of 4 Mbit/s",
        .length = seconds(60),
        .phases = {{Duration::zero(), 4000000}},
        .crossShare = 0.5},
       [](const SceneSpec& s, const SceneTrace& t) {
         EXPECT_GT(t.MinTarget(seconds(10), s.length), 4 * s.bounds.min);
         expectSteady(s, t, seconds(20), s.length, 2e6);
       }},
      {{.name = "steady 4 Mbit/s, arrivals stamped up to 15 ms late",
        .length = seconds(60),
        .phases = {{Duration::zero(), 4000000}},
        .stampJitter = milliseconds(15)},
       [](const SceneSpec& s, const SceneTrace& t) {
         expectSteady(s, t, seconds(30), s.length, 4e6);
       }},
      {{.name = "1 Mbit/s, 100 ms RTT, 1 % loss",
        .length = seconds(60),
        .phases = {{Duration::zero(), 1000000, 0.01}},
        .oneWay = milliseconds(50)},
       [](const SceneSpec& s, const SceneTrace& t) {
         expectSteady(s, t, seconds(20), s.length, 1e6);
       }},
  };
  for (const SceneCase& c : cases) {
    SCOPED_TRACE(c.spec.name);
    const SceneTrace trace = LinkScene(c.spec).Run();
    ASSERT_FALSE(trace.feedbackSizes.empty());
    c.check(c.spec, trace);
  }
}

}  // namespace
}  // namespace kestrova::cc
