#include "platform/webrtc/cc/cc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <vector>

#include "platform/webrtc/cc/cc_internal.h"

namespace kestrova::cc {
namespace {

using base::Duration;
using base::milliseconds;
using base::seconds;

// Reports every 100 ms for a sender at the controller's target over a path with a fixed delay
// and no queue; every lossEvery-th packet is lost (0: none).
class PlainPath {
 public:
  explicit PlainPath(int lossEvery = 0, int64_t firstSequence = 0)
      : lossEvery_(lossEvery), seq_(firstSequence) {}

  std::vector<PacketResult> Next(int64_t rateBps) {
    std::vector<PacketResult> out;
    budget_ += static_cast<double>(rateBps) / 10 / 8;
    const auto n = static_cast<int64_t>(budget_ / 1200);
    budget_ -= static_cast<double>(n) * 1200;
    for (int64_t i = 0; i < n; ++i) {
      const Duration sent = now_ + milliseconds(100) * i / n;
      PacketResult p{seq_, sent, sent + milliseconds(25) + kOffset, 1200};
      if (lossEvery_ && seq_ % lossEvery_ == 0) p.arrivalTime.reset();
      ++seq_;
      out.push_back(p);
    }
    now_ += milliseconds(100);
    return out;
  }
  // When the report just made reaches the sender.
  Duration FeedbackTime() const { return now_ + milliseconds(25); }
  void Skip(Duration d) { now_ += d; }

 private:
  static constexpr Duration kOffset = -seconds(5000);
  int lossEvery_;
  int64_t seq_;
  double budget_ = 0;
  Duration now_{};
};

TEST(RateControllerTest, StartsAtInitialAndStaysWithinBounds) {
  struct Case {
    Bounds bounds;
    int64_t start;
  };
  for (Kind kind : {Kind::kDelayAndLoss, Kind::kLossOnly}) {
    for (const Case& c : {
             // A MaxBitrate of 1000000 makes both the initial rate and the ceiling 1000000.
             Case{{150000, 1000000, 1000000}, 1000000},
             Case{{150000, 1500000, 8000000}, 1500000},
             Case{{150000, 9000000, 8000000}, 8000000},
             Case{{150000, 100000, 8000000}, 150000},
             Case{{500000, 600000, 400000}, 500000},
         }) {
      SCOPED_TRACE(testing::Message()
                   << "kind " << static_cast<int>(kind) << " bounds " << c.bounds.min << "/"
                   << c.bounds.initial << "/" << c.bounds.max);
      auto cc = RateController::New(kind, c.bounds);
      EXPECT_EQ(cc->Target(), c.start);
      const int64_t lo = c.bounds.min;
      const int64_t hi = std::max(c.bounds.min, c.bounds.max);
      // A clean path for a minute, with receiver reports that say so: the target climbs to
      // the ceiling and no further.
      PlainPath clean;
      for (int i = 0; i < 600; ++i) {
        auto report = clean.Next(cc->Target());
        cc->OnFeedback(clean.FeedbackTime(), report);
        if (i % 10 == 9) cc->OnReceiverReport(clean.FeedbackTime(), 0);
        ASSERT_LE(cc->Target(), hi);
        ASSERT_GE(cc->Target(), lo);
      }
      EXPECT_EQ(cc->Target(), hi);
      // Then everything is lost for a minute: down to the floor and no further.
      PlainPath lossy(1, 1000000);
      lossy.Skip(seconds(61));
      for (int i = 0; i < 600; ++i) {
        auto report = lossy.Next(cc->Target());
        cc->OnFeedback(lossy.FeedbackTime(), report);
        if (i % 10 == 9) cc->OnReceiverReport(lossy.FeedbackTime(), 1);
        ASSERT_LE(cc->Target(), hi);
        ASSERT_GE(cc->Target(), lo);
      }
      EXPECT_EQ(cc->Target(), lo);
    }
  }
}

// The same packets delivered as overlapping reports, out of order, or as a loss later
// corrected, must steer the controller exactly as the plain reports do.
TEST(RateControllerTest, RepeatedAndReorderedPacketsCountOnce) {
  const Bounds bounds{150000, 1500000, 8000000};
  struct Case {
    const char* name;
    int lossEvery;
    // Turns the plain reports into what arrives; index i is report i.
    std::function<std::vector<PacketResult>(const std::vector<std::vector<PacketResult>>&, size_t)>
        deliver;
  };
  auto plain = [](const std::vector<std::vector<PacketResult>>& r, size_t i) { return r[i]; };
  const std::vector<Case> cases = {
      {"overlapping", 7,
       [](const std::vector<std::vector<PacketResult>>& r, size_t i) {
         std::vector<PacketResult> out;
         if (i > 0) out = r[i - 1];
         out.insert(out.end(), r[i].begin(), r[i].end());
         return out;
       }},
      {"reversed", 7,
       [](const std::vector<std::vector<PacketResult>>& r, size_t i) {
         std::vector<PacketResult> out(r[i].rbegin(), r[i].rend());
         return out;
       }},
      {"every packet twice", 9,
       [](const std::vector<std::vector<PacketResult>>& r, size_t i) {
         std::vector<PacketResult> out;
         for (const PacketResult& p : r[i]) {
           out.push_back(p);
           out.push_back(p);
         }
         return out;
       }},
      {"stale repeats of long gone packets", 7,
       [](const std::vector<std::vector<PacketResult>>& r, size_t i) {
         std::vector<PacketResult> out = r[i];
         if (i >= 200) out.insert(out.end(), r[i - 200].begin(), r[i - 200].end());
         return out;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Record the plain run's reports and targets, then replay the transformed ones against
    // the recorded rates (the packets must be the same for the comparison to mean anything).
    auto want = RateController::New(Kind::kDelayAndLoss, bounds);
    PlainPath path(c.lossEvery);
    std::vector<std::vector<PacketResult>> reports;
    std::vector<Duration> at;
    std::vector<int64_t> targets;
    for (int i = 0; i < 400; ++i) {
      reports.push_back(path.Next(want->Target()));
      at.push_back(path.FeedbackTime());
      want->OnFeedback(at.back(), reports.back());
      targets.push_back(want->Target());
    }
    auto got = RateController::New(Kind::kDelayAndLoss, bounds);
    for (size_t i = 0; i < reports.size(); ++i) {
      got->OnFeedback(at[i], c.deliver(reports, i));
      ASSERT_EQ(got->Target(), targets[i]) << "report " << i;
    }
    auto same = RateController::New(Kind::kDelayAndLoss, bounds);
    for (size_t i = 0; i < reports.size(); ++i) same->OnFeedback(at[i], plain(reports, i));
    EXPECT_EQ(same->Target(), targets.back());
  }
}

TEST(RateControllerTest, LossReportedThenCorrectedCountsAsReceived) {
  const Bounds bounds{150000, 4000000, 8000000};
  // Every fifth packet is first reported lost (20 %: a cut), then received in the next
  // report: nothing was lost, so the target must never be cut.
  auto cc = RateController::New(Kind::kDelayAndLoss, bounds);
  PlainPath path;
  std::vector<PacketResult> late;
  int64_t lowest = cc->Target();
  for (int i = 0; i < 100; ++i) {
    std::vector<PacketResult> report = late;
    late.clear();
    for (PacketResult p : path.Next(cc->Target())) {
      if (p.sequence % 5 == 0) {
        late.push_back(p);
        p.arrivalTime.reset();
      }
      report.push_back(p);
    }
    cc->OnFeedback(path.FeedbackTime(), report);
    lowest = std::min(lowest, cc->Target());
  }
  EXPECT_EQ(lowest, bounds.initial);
}

TEST(RateControllerTest, SurvivesDegenerateReports) {
  const Bounds bounds{150000, 1500000, 8000000};
  auto cc = RateController::New(Kind::kDelayAndLoss, bounds);
  PlainPath path;
  for (int i = 0; i < 50; ++i) cc->OnFeedback(path.FeedbackTime(), path.Next(cc->Target()));
  const int64_t before = cc->Target();

  // Empty reports, all-lost reports, and packets without a size.
  cc->OnFeedback(path.FeedbackTime(), {});
  std::vector<PacketResult> lost = path.Next(cc->Target());
  for (PacketResult& p : lost) p.arrivalTime.reset();
  for (int i = 0; i < 3; ++i) cc->OnFeedback(path.FeedbackTime() + milliseconds(i), lost);
  std::vector<PacketResult> sizeless = path.Next(cc->Target());
  for (PacketResult& p : sizeless) p.size = 0;
  cc->OnFeedback(path.FeedbackTime(), sizeless);
  EXPECT_GE(cc->Target(), bounds.min);
  EXPECT_LE(cc->Target(), before);

  // A receiver clock that jumps an hour, arrivals before their sends on the sender's clock,
  // and a 30 s silence: none of it is congestion.
  auto clean = RateController::New(Kind::kDelayAndLoss, bounds);
  PlainPath p2;
  for (int i = 0; i < 50; ++i) clean->OnFeedback(p2.FeedbackTime(), p2.Next(clean->Target()));
  const int64_t start = clean->Target();
  for (int i = 0; i < 20; ++i) {
    auto report = p2.Next(clean->Target());
    for (PacketResult& p : report) *p.arrivalTime += base::hours(1);
    clean->OnFeedback(p2.FeedbackTime(), report);
  }
  p2.Skip(seconds(30));
  auto resumed = p2.Next(clean->Target());
  for (PacketResult& p : resumed) *p.arrivalTime += base::hours(1);
  const int64_t beforeGap = clean->Target();
  clean->OnFeedback(p2.FeedbackTime(), resumed);
  EXPECT_GE(clean->Target(), start);
  // After the silence the increase is that of at most one second.
  EXPECT_LE(static_cast<double>(clean->Target()), 1.081 * static_cast<double>(beforeGap));
  EXPECT_GE(clean->Target(), beforeGap);
}

TEST(RateControllerTest, LossOnlyKeepsTheLandedRule) {
  struct Step {
    double fraction;
    int64_t want;
  };
  auto cc = RateController::New(Kind::kLossOnly, {150000, 1000001, 2000000});
  for (const Step& s : {
           Step{0.0, 1080001},                         // below 2 %: +8 %, truncated
           Step{0.019, 1166401}, Step{0.02, 1166401},  // 2 % .. 10 %: hold
           Step{0.10, 1166401}, Step{0.2, 1049760},    // above 10 %: cut by half the fraction
           Step{1.0, 524880}, Step{1.0, 262440}, Step{1.0, 150000},  // clamped to min
           Step{std::nan(""), 150000}, Step{0.01, 162000},
           Step{-1, 174960},  // as landed: anything below 2 % raises
       }) {
    cc->OnReceiverReport(Duration::zero(), s.fraction);
    EXPECT_EQ(cc->Target(), s.want) << "after fraction " << s.fraction;
  }
  for (int i = 0; i < 40; ++i) cc->OnReceiverReport(Duration::zero(), 0);
  EXPECT_EQ(cc->Target(), 2000000);
  // Feedback does not move it, whatever it says.
  PlainPath lossy(1);
  for (int i = 0; i < 50; ++i) cc->OnFeedback(lossy.FeedbackTime(), lossy.Next(2000000));
  EXPECT_EQ(cc->Target(), 2000000);
}

TEST(RateControllerTest, ReceiverReportsStandInOnlyWithoutFeedback) {
  const Bounds bounds{150000, 1000000, 8000000};
  auto cc = RateController::New(Kind::kDelayAndLoss, bounds);
  struct Step {
    Duration at;
    double fraction;
    int64_t want;
  };
  for (const Step& s : {
           Step{seconds(1), 0.2, 900000},          // above 10 %: cut by half the fraction
           Step{milliseconds(1500), 0.0, 900000},  // a raise waits a second after a change
           Step{seconds(2), 0.05, 900000},         // 2 % .. 10 %: hold
           Step{seconds(2) + milliseconds(100), 0.0, 945000},  // below 2 %: +5 %
           Step{seconds(3), 0.0, 945000},
           Step{seconds(3) + milliseconds(100), 0.0, 992250},
           Step{seconds(5), 2.0, 496125},  // taken as 100 %
           Step{seconds(6), std::nan(""), 496125},
       }) {
    cc->OnReceiverReport(s.at, s.fraction);
    EXPECT_EQ(cc->Target(), s.want) << "at " << base::FormatDuration(s.at);
  }
  // Once feedback flows, it alone counts loss: a receiver report of 50 % changes nothing.
  PlainPath path;
  path.Skip(seconds(10));
  for (int i = 0; i < 5; ++i) cc->OnFeedback(path.FeedbackTime(), path.Next(cc->Target()));
  const int64_t before = cc->Target();
  cc->OnReceiverReport(path.FeedbackTime(), 0.5);
  EXPECT_EQ(cc->Target(), before);
}

// A sender of whole frames over an idle link with no queue: each frame's packets leave
// through the pacer at the target, arrive 20 ms later and are reported when the frame's last
// packet is in. Some frames are stamped late by the receiver (its thread was not running),
// which delays their arrival times and no others.
struct IdleLinkRun {
  int64_t lowest = 0;
  int64_t last = 0;
};

IdleLinkRun runIdleLink(const std::function<int64_t(int frame, int64_t target)>& frameBytes,
                        Duration frameEvery, Duration length,
                        const std::function<Duration(int frame)>& stampedLate) {
  const Bounds bounds{150000, 1500000, 20000000};
  auto cc = RateController::New(Kind::kDelayAndLoss, bounds);
  Pacer pacer(cc->Target());
  constexpr Duration kOneWay = milliseconds(20);
  constexpr Duration kReceiverClock = seconds(777);
  struct Report {
    Duration at;
    std::vector<PacketResult> packets;
  };
  std::deque<Report> pending;
  IdleLinkRun run{cc->Target(), cc->Target()};
  auto deliverUntil = [&](Duration t) {
    while (!pending.empty() && pending.front().at <= t) {
      cc->OnFeedback(pending.front().at, pending.front().packets);
      pending.pop_front();
      run.lowest = std::min(run.lowest, cc->Target());
    }
  };
  int64_t seq = 0;
  Duration sendFree{};
  int frame = 0;
  for (Duration at{}; at < length; at += frameEvery, ++frame) {
    deliverUntil(at);
    pacer.SetRate(cc->Target());
    int64_t left = frameBytes(frame, cc->Target());
    Report r;
    Duration t = std::max(at, sendFree);
    while (left > 0) {
      const int64_t size = std::min<int64_t>(left, 1200);
      left -= size;
      t = pacer.ReadyAt(t);
      pacer.Sent(t, size);
      r.packets.push_back({seq++, t, t + kOneWay + stampedLate(frame) + kReceiverClock, size});
    }
    sendFree = t;
    r.at = t + 2 * kOneWay + stampedLate(frame);
    pending.push_back(std::move(r));
  }
  deliverUntil(Duration::max());
  run.last = cc->Target();
  return run;
}

TEST(RateControllerTest, AnIdleLinkIsNeverCongestedAndItsEstimateClimbs) {
  auto onTime = [](int) { return Duration{}; };
  auto fillTheTarget = [](int, int64_t target) { return target / 8 / 30; };
  struct Case {
    const char* name;
    std::function<int64_t(int, int64_t)> frameBytes;
    Duration frameEvery;
    std::function<Duration(int)> stampedLate;
    bool climbs;  // the sender fills the target, so the estimate must grow
  };
  for (const Case& c : {
           // A key frame far above the target goes out paced, then small updates.
           Case{"a paced key frame, then small frames",
                [](int f, int64_t) -> int64_t { return f == 0 ? 150000 : 300; }, milliseconds(33),
                onTime, false},
           // Typing: a few hundred bytes ten times a second, one frame stamped 11 ms late.
           Case{"small frames, one stamped late", [](int, int64_t) -> int64_t { return 300; },
                milliseconds(100), [](int f) { return f == 100 ? milliseconds(11) : Duration{}; },
                false},
           Case{"a sender filling the target", fillTheTarget, milliseconds(33), onTime, true},
           Case{"a sender filling the target, a frame stamped late every 7 s", fillTheTarget,
                milliseconds(33),
                [](int f) { return f % 210 == 100 ? milliseconds(12) : Duration{}; }, true},
       }) {
    SCOPED_TRACE(c.name);
    const IdleLinkRun run = runIdleLink(c.frameBytes, c.frameEvery, seconds(20), c.stampedLate);
    EXPECT_GE(run.lowest, 1500000);
    // 20 s of an idle link: well past the start.
    if (c.climbs) {
      EXPECT_GT(run.last, 3 * 1500000);
    }
  }
}

TEST(OveruseDetectorTest, SignalsSustainedRisingTrendsOnly) {
  using internal::Usage;
  struct Case {
    const char* name;
    std::vector<double> trend;
    Usage want;
    double groupMs = 5;  // between the groups
  };
  for (const Case& c : {
           Case{"quiet", {0, 1, -1, 2, 0}, Usage::kNormal},
           // Groups 100 ms apart (small frames at 10 Hz): one group above spans the time
           // already, but one group is one late stamp, not a queue.
           Case{"one group above, far apart", {0, 20}, Usage::kNormal, 100},
           Case{"two groups above and rising, far apart", {0, 20, 21}, Usage::kOver, 100},
           // One group arrived 40 ms late and the next ones caught up: the filter's trend
           // jumps and then falls while it is still above the threshold, and a frame's time
           // back it was low.
           Case{"a late group, then the catch-up", {0, 0, 0, 0, 37, 19}, Usage::kNormal, 10},
           Case{"above for 7.5 ms only", {0, 20, 20}, Usage::kNormal},
           Case{"above and rising for 12.5 ms", {0, 20, 21, 22}, Usage::kOver},
           Case{"above but falling", {0, 40, 35, 30, 25, 20, 18, 16, 14, 13}, Usage::kNormal},
           Case{"a dip restarts the clock", {0, 20, 21, 0, 22, 23}, Usage::kNormal},
           Case{"below minus the threshold", {0, -20}, Usage::kUnder},
       }) {
    SCOPED_TRACE(c.name);
    internal::OveruseDetector d;
    Usage got = Usage::kNormal;
    Duration at = seconds(100);
    for (double t : c.trend) {
      got = d.Detect(t, c.groupMs, at);
      at += std::chrono::duration_cast<Duration>(
          std::chrono::duration<double, std::milli>(c.groupMs));
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(OveruseDetectorTest, ThresholdAdaptsWithinItsRange) {
  using internal::OveruseDetector;
  // Quiet for a long time: it decays to the floor and stays there.
  OveruseDetector quiet;
  Duration at{};
  for (int i = 0; i < 20000; ++i, at += milliseconds(5)) quiet.Detect(0, 5, at);
  EXPECT_DOUBLE_EQ(quiet.ThresholdMs(), OveruseDetector::kMinThresholdMs);

  // A trend a little above it pulls it up quickly (within a second, most of the way).
  OveruseDetector chased;
  at = {};
  for (int i = 0; i < 200; ++i, at += milliseconds(5)) chased.Detect(20, 5, at);
  EXPECT_GT(chased.ThresholdMs(), 19);
  EXPECT_LE(chased.ThresholdMs(), 20);

  // A spike far above it (more than 15 ms) leaves it alone.
  OveruseDetector spiked;
  at = {};
  for (int i = 0; i < 200; ++i, at += milliseconds(5)) spiked.Detect(200, 5, at);
  EXPECT_DOUBLE_EQ(spiked.ThresholdMs(), OveruseDetector::kInitialThresholdMs);

  // A trend stepping up just within reach each time climbs, but never past the ceiling.
  OveruseDetector climbing;
  at = {};
  for (int i = 0; i < 20000; ++i, at += milliseconds(5)) {
    climbing.Detect(climbing.ThresholdMs() + 14, 5, at);
  }
  EXPECT_DOUBLE_EQ(climbing.ThresholdMs(), OveruseDetector::kMaxThresholdMs);

  // A long gap between groups counts as no more than 100 ms of adaptation.
  OveruseDetector gap;
  gap.Detect(0, 5, seconds(1));
  gap.Detect(0, 5, seconds(1000));
  EXPECT_NEAR(gap.ThresholdMs(), 12.5 - 0.00018 * 12.5 * 100, 1e-9);
}

TEST(SequenceUnwrapperTest, FollowsWrapsAndSmallSteps) {
  struct Case {
    const char* name;
    std::vector<uint16_t> in;
    std::vector<int64_t> want;
  };
  for (const Case& c : {
           Case{"forward", {0, 1, 2, 10}, {0, 1, 2, 10}},
           Case{"wrap", {65534, 65535, 0, 1}, {65534, 65535, 65536, 65537}},
           Case{"wrap twice", {65535, 0, 30000, 60000, 0}, {65535, 65536, 95536, 125536, 131072}},
           Case{"reordered across the wrap", {65535, 1, 0, 2}, {65535, 65537, 65536, 65538}},
           Case{"backward step then on", {100, 105, 101, 106}, {100, 105, 101, 106}},
           Case{"duplicates", {7, 7, 8, 8, 7}, {7, 7, 8, 8, 7}},
           Case{"before the first", {5, 65535, 6}, {5, -1, 6}},
           Case{"big forward jump", {0, 32767, 65534, 1}, {0, 32767, 65534, 65537}},
       }) {
    SCOPED_TRACE(c.name);
    SequenceUnwrapper u;
    std::vector<int64_t> got;
    for (uint16_t s : c.in) got.push_back(u.Unwrap(s));
    EXPECT_EQ(got, c.want);
  }
}

// Sends size-byte packets from a backlog as the pacer allows, from start to end; returns
// the send times.
std::vector<Duration> drainPacer(Pacer& p, Duration start, Duration end, int64_t packets,
                                 int64_t size = 1200) {
  std::vector<Duration> sent;
  Duration now = start;
  for (int64_t i = 0; i < packets; ++i) {
    now = p.ReadyAt(now);
    if (now >= end) break;
    p.Sent(now, size);
    sent.push_back(now);
  }
  return sent;
}

TEST(PacerTest, HoldsTheRateOverASecond) {
  for (int64_t rate : {150000, 1000000, 2500000, 10000000, 50000000}) {
    SCOPED_TRACE(rate);
    Pacer p(rate);
    EXPECT_EQ(p.Rate(), rate);
    // Small enough packets that whole packets measure the rate to better than 1 %.
    const int64_t size = std::min<int64_t>(1200, rate / 8 / 200);
    const auto sent = drainPacer(p, seconds(3), seconds(6), 1 << 20, size);
    const auto inSecond = std::count_if(
        sent.begin(), sent.end(), [](Duration t) { return t >= seconds(4) && t < seconds(5); });
    const double bits = static_cast<double>(inSecond * size) * 8;
    EXPECT_NEAR(bits, static_cast<double>(rate), 0.02 * static_cast<double>(rate));
  }
}

TEST(PacerTest, SpreadsABurst) {
  // A 100 KB key frame at 1 Mbit/s takes about 0.8 s to leave, evenly.
  Pacer p(1000000);
  const auto sent = drainPacer(p, seconds(1), seconds(10), 84);  // 84 * 1200 = 100800 bytes
  ASSERT_EQ(sent.size(), 84u);
  const double span = std::chrono::duration<double>(sent.back() - sent.front()).count();
  EXPECT_NEAR(span, 0.8, 0.02);
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_LE(sent[i] - sent[i - 1], milliseconds(10)) << i;
  }
  // Half of it leaves in the first half of the time, not at once.
  const auto early = std::count_if(
      sent.begin(), sent.end(), [&](Duration t) { return t < sent.front() + milliseconds(400); });
  EXPECT_NEAR(static_cast<double>(early), 42, 2);
}

TEST(PacerTest, NoBurstBeyondOneIntervalAfterIdle) {
  for (int64_t rate : {300000, 1000000, 4000000, 20000000}) {
    SCOPED_TRACE(rate);
    Pacer p(rate);
    drainPacer(p, seconds(1), seconds(2), 50);
    // Idle for ten seconds: a backlog then leaves no faster than one interval's worth at once.
    const auto sent = drainPacer(p, seconds(12), seconds(20), 200);
    const double interval = std::max(static_cast<double>(rate) / 8 * 0.005, 1200.0);
    for (Duration from : sent) {
      const auto within = std::count_if(sent.begin(), sent.end(), [&](Duration t) {
        return t >= from && t < from + milliseconds(5);
      });
      ASSERT_LE(static_cast<double>(within) * 1200,
                interval + static_cast<double>(rate) / 8 * 0.005 + 1)
          << "from " << base::FormatDuration(from);
    }
    const auto atOnce = std::count(sent.begin(), sent.end(), sent.front());
    EXPECT_GE(atOnce, 1);
    EXPECT_LE(static_cast<double>(atOnce) * 1200, interval);
    if (interval < 2400) {
      EXPECT_EQ(atOnce, 1);
    }
  }
}

TEST(PacerTest, SetRateTakesEffectAtOnce) {
  Pacer p(1000000);
  // Mid-burst at 1 Mbit/s, the rate drops to 250 kbit/s and later rises to 4 Mbit/s.
  auto sent = drainPacer(p, seconds(1), seconds(1) + milliseconds(200), 1000);
  EXPECT_NEAR(static_cast<double>(sent.size()), 1000000 * 0.2 / 9600, 2);
  p.SetRate(250000);
  EXPECT_EQ(p.Rate(), 250000);
  const Duration last = sent.back();
  const Duration next = p.ReadyAt(last);
  EXPECT_NEAR(std::chrono::duration<double>(next - last).count(), 9600.0 / 250000, 0.002);
  sent = drainPacer(p, next, next + seconds(1), 1000);
  EXPECT_NEAR(static_cast<double>(sent.size()), 250000 / 9600.0, 2);
  p.SetRate(4000000);
  sent = drainPacer(p, sent.back(), sent.back() + seconds(1), 10000);
  EXPECT_NEAR(static_cast<double>(sent.size()), 4000000 / 9600.0, 8);
  // A rate of zero or less cannot stop it for ever or divide by zero.
  p.SetRate(0);
  EXPECT_EQ(p.Rate(), 1);
  p.Sent(seconds(100), 1200);
  EXPECT_GT(p.ReadyAt(seconds(100)), seconds(100));
  EXPECT_LT(p.ReadyAt(seconds(100)), seconds(100) + base::hours(24));
}

}  // namespace
}  // namespace kestrova::cc
