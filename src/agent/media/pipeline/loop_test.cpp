#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "agent/capture/fake.h"
#include "agent/media/pipeline/pipeline.h"
#include "agent/media/pipeline/pipeline_internal.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/task.h"
#include "testing/error_matchers.h"

namespace kestrova::pipeline {
namespace {

using namespace std::chrono_literals;

using capture::FakeCapturer;
using Shot = capture::FakeShot;

struct Encoded {
  bool idr;
  FrameKind kind;
  uint8_t y0;  // first luma sample
  bool unchanged;
};

// Spends one of the next n calls' misfortunes; false when none is left.
bool takeOne(int& n) {
  if (n <= 0) return false;
  --n;
  return true;
}

class FakeEncoder : public Encoder {
 public:
  base::Result<std::vector<uint8_t>> Encode(const Frame& f, bool idr) override {
    std::lock_guard l(mu);
    calls.push_back({idr, f.Kind(), f.I420()->Y[0], f.Unchanged()});
    if (fail || takeOne(failNext)) return base::Fail(base::Error::New("fake encoder: broken"));
    if (empty || takeOne(emptyNext)) return std::vector<uint8_t>{};
    return std::vector<uint8_t>{0, 0, 0, 1, static_cast<uint8_t>(idr ? 0x65 : 0x41)};
  }
  base::Error Reconfigure(int64_t w, int64_t h) override {
    std::lock_guard l(mu);
    sizes.push_back({w, h});
    return {};
  }
  void SetBitrate(int64_t) override {}
  void SetFramerate(double) override {}
  std::vector<Encoded> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<Encoded> calls;
  std::vector<std::pair<int64_t, int64_t>> sizes;
  bool fail = false, empty = false;
  int failNext = 0, emptyNext = 0;  // the next so many calls fail or make nothing
};

class RecordingSink : public SampleSink {
 public:
  base::Error WriteSample(std::span<const uint8_t> b, base::Duration d) override {
    std::lock_guard l(mu);
    ++writes;
    if (refuse || takeOne(refuseNext)) return base::Error::New("fake sink: refused");
    samples.emplace_back(b.size(), d);
    return {};
  }
  size_t Writes() {
    std::lock_guard l(mu);
    return writes;
  }
  size_t Count() {
    std::lock_guard l(mu);
    return samples.size();
  }
  std::mutex mu;
  std::vector<std::pair<size_t, base::Duration>> samples;
  size_t writes = 0;
  bool refuse = false;
  int refuseNext = 0;
};

capture::Monitor Mon(std::string name, int x, int y, bool primary = false, std::string id = "") {
  capture::Monitor m;
  m.ID = std::move(id);
  m.Name = std::move(name);
  m.X = x;
  m.Y = y;
  m.W = 64;
  m.H = 48;
  m.Primary = primary;
  return m;
}

// Polls for a condition the loop thread brings about; the fake clock never moves by itself.
template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 5000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

struct LoopRig {
  base::FakeClock clock;
  std::shared_ptr<FakeCapturer> cap = std::make_shared<FakeCapturer>(clock);
  std::shared_ptr<redact::Registry> reg = redact::NewRegistry();
  std::shared_ptr<FakeEncoder> enc = std::make_shared<FakeEncoder>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::mutex pubMu;
  std::vector<ScreenInfo> pubs;
  std::unique_ptr<Pipeline> p;
  base::TaskGroup tasks;
  std::atomic<bool> ended{false};
  base::Error runErr;

  explicit LoopRig(std::function<void(Config&)> tweak = nullptr) {
    cap->SetMonitors({Mon("A", 0, 0, true), Mon("B", 64, 0)});
    Config c;
    c.Capture = cap;
    c.Redact = reg;
    c.Encoder = enc;
    c.Sink = sink;
    c.Clock = &clock;
    c.OnScreenInfo = [this](const ScreenInfo& si) {
      std::lock_guard l(pubMu);
      pubs.push_back(si);
    };
    if (tweak) tweak(c);
    auto made = New(std::move(c));
    EXPECT_OK(made);
    p = std::move(*made);
  }
  ~LoopRig() {
    tasks.Cancel();
    (void)tasks.Wait();  // the run's own error is checked by the tests that care
  }
  void Start() {
    tasks.Go([this](const base::Context& ctx) {
      runErr = p->Run(ctx);
      ended = true;
      return base::Error{};
    });
  }
  std::vector<ScreenInfo> Pubs() {
    std::lock_guard l(pubMu);
    return pubs;
  }
  // Waits until the loop blocks in a capture call with nothing scripted left.
  bool Idle() {
    return Eventually([&] { return cap->Left() == 0 && cap->Waiting() == 1; });
  }
  // Moves the clock in small steps until cond holds or the run ends.
  template <class F>
  bool Pump(F cond) {
    for (int i = 0; i < 5000 && !ended && !cond(); ++i) {
      clock.Advance(5ms);
      std::this_thread::sleep_for(200us);
    }
    return cond();
  }
};

TEST(PipelineConfig, ErrorsInOrder) {
  auto cap = std::make_shared<FakeCapturer>(base::SystemClock());
  auto reg = redact::NewRegistry();
  auto enc = std::make_shared<FakeEncoder>();
  auto sink = std::make_shared<RecordingSink>();
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    const char* text;  // empty: valid
  } cases[] = {
      {"capture before redact",
       [](Config& c) {
         c.Capture = nullptr;
         c.Redact = nullptr;
       },
       "pipeline: invalid config: Capture is nil"},
      {"redact", [](Config& c) { c.Redact = nullptr; },
       "pipeline: invalid config: Redact is nil (redaction is mandatory)"},
      {"encoder", [](Config& c) { c.Encoder = nullptr; },
       "pipeline: invalid config: Encoder is nil"},
      {"sink", [](Config& c) { c.Sink = nullptr; }, "pipeline: invalid config: Sink is nil"},
      {"negative", [](Config& c) { c.IDRInterval = -1500ms; },
       "pipeline: invalid config: negative duration -1.5s"},
      {"ceiling after its default", [](Config& c) { c.RestartDelay = 3s; },
       "pipeline: invalid config: MaxRestartDelay 2s below RestartDelay 3s"},
      {"defaults", [](Config& c) { c.RefineFrames = -1; }, ""},
  };
  for (const auto& tc : cases) {
    Config c;
    c.Capture = cap;
    c.Redact = reg;
    c.Encoder = enc;
    c.Sink = sink;
    tc.change(c);
    auto p = New(std::move(c));
    if (*tc.text == 0) {
      EXPECT_OK(p) << tc.name;
      continue;
    }
    ASSERT_FALSE(p.has_value()) << tc.name;
    EXPECT_THAT(p, testing::IsError(ErrInvalidConfig)) << tc.name;
    EXPECT_EQ(p.error().Text(), tc.text) << tc.name;
  }
}

TEST(PipelineRun, SecondRunIsRefusedWhileTheFirstGoesOn) {
  LoopRig rig;
  rig.Start();
  ASSERT_TRUE(rig.Idle());
  EXPECT_EQ(rig.p->Run(base::Context::Background()).Text(), "pipeline: Run called more than once");
  EXPECT_FALSE(rig.ended);
  rig.cap->Push(Shot{});
  ASSERT_TRUE(Eventually([&] { return rig.sink->Count() == 1; }));
}

TEST(PipelineRun, StartsOnThePrimaryAndSendsTheFirstFrameAsKeyFrame) {
  LoopRig rig;
  rig.Start();
  ASSERT_TRUE(rig.Idle());
  auto pubs = rig.Pubs();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_TRUE(pubs[0].Available);
  EXPECT_EQ(pubs[0].Monitors.size(), 2u);
  EXPECT_EQ(rig.cap->Starts(), std::vector<int>{0});
  rig.cap->Push(Shot{});
  ASSERT_TRUE(Eventually([&] { return rig.sink->Count() == 1; }));
  auto calls = rig.enc->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].idr);
  EXPECT_EQ(calls[0].kind, FrameKind::Captured);
  std::lock_guard l(rig.enc->mu);
  EXPECT_EQ(rig.enc->sizes.size(), 1u);
}

// A frame that reaches no viewer is one skipped frame, whichever way it was lost.
TEST(PipelineRun, AFrameLostAfterEncodingCountsOnceAsSkipped) {
  struct Case {
    std::string name;
    bool emptySample;
    bool sinkRefuses;
  };
  for (const Case& c :
       std::vector<Case>{{"empty sample", true, false}, {"sink refuses", false, true}}) {
    SCOPED_TRACE(c.name);
    LoopRig rig;
    {
      std::lock_guard l(rig.enc->mu);
      rig.enc->empty = c.emptySample;
    }
    {
      std::lock_guard l(rig.sink->mu);
      rig.sink->refuse = c.sinkRefuses;
    }
    rig.Start();
    ASSERT_TRUE(rig.Idle());
    rig.cap->Push(Shot{});
    ASSERT_TRUE(Eventually([&] { return rig.enc->Calls().size() == 1; }));
    ASSERT_TRUE(rig.Idle());
    const pipeline::Metrics m = rig.p->Metrics();
    EXPECT_EQ(m.FramesSkipped, 1u);
    EXPECT_EQ(m.FramesEncoded, 0u);
    EXPECT_EQ(m.SinkErrors, c.sinkRefuses ? 1u : 0u);
  }
}

TEST(PipelineRun, NeverEncodesAProtectedWindowUnpainted) {
  LoopRig rig;
  ASSERT_FALSE(rig.reg->Set("w", capture::Rect{0, 0, 64, 48}, redact::Source("consent")));
  rig.Start();
  ASSERT_TRUE(rig.Idle());
  // The window closes while the frame is being captured: the frame may still show it.
  rig.cap->Push(Shot{.during = [&] { rig.reg->Remove("w"); }});
  ASSERT_TRUE(Eventually([&] { return rig.enc->Calls().size() == 1; }));
  EXPECT_LT(rig.enc->Calls()[0].y0, 200);
  // Without any protected window a white picture is encoded white.
  rig.clock.Advance(1s);
  rig.cap->Push(Shot{});
  auto captured = [&] {
    std::vector<Encoded> out;
    for (const auto& e : rig.enc->Calls()) {
      if (e.kind == FrameKind::Captured) out.push_back(e);
    }
    return out;
  };
  ASSERT_TRUE(rig.Pump([&] { return captured().size() >= 2; }));
  EXPECT_GT(captured()[1].y0, 200);
}

TEST(PipelineRun, SelectMonitorDuringABlockingCaptureIsServedAtOnce) {
  LoopRig rig;
  rig.Start();
  ASSERT_TRUE(rig.Idle());
  EXPECT_FALSE(rig.p->SelectMonitor(base::Context::Background(), 1));
  EXPECT_EQ(rig.cap->Starts(), (std::vector<int>{0, 1}));
  EXPECT_EQ(rig.p->ScreenInfo().Active, 1);
  auto err = rig.p->SelectMonitor(base::Context::Background(), 2);
  EXPECT_THAT(err, testing::IsError(ErrNoSuchMonitor));
  EXPECT_EQ(err.Text(), "pipeline: no such monitor: index 2 of 2");
  // The active monitor again: nothing restarts, the information is published again.
  const size_t before = rig.Pubs().size();
  EXPECT_FALSE(rig.p->SelectMonitor(base::Context::Background(), 1));
  EXPECT_EQ(rig.cap->Starts().size(), 2u);
  EXPECT_EQ(rig.Pubs().size(), before + 1);
}

TEST(PipelineRun, FailedSwitchesAreRefusedForAGrowingTime) {
  LoopRig rig;
  rig.cap->FailStart(1, capture::ErrUnavailable);
  rig.Start();
  ASSERT_TRUE(rig.Idle());
  const auto bg = base::Context::Background();
  auto err = rig.p->SelectMonitor(bg, 1);
  EXPECT_EQ(err.Text(), "pipeline: start monitor 1: capture: unavailable");
  err = rig.p->SelectMonitor(bg, 1);
  EXPECT_EQ(err.Text(),
            "pipeline: monitor switch refused recently, retry later: monitor 1, next attempt in "
            "100ms");
  rig.clock.Advance(100ms);
  EXPECT_EQ(rig.p->SelectMonitor(bg, 1).Text(), "pipeline: start monitor 1: capture: unavailable");
  EXPECT_THAT(rig.p->SelectMonitor(bg, 1), testing::IsError(ErrSwitchRefused));
  rig.clock.Advance(150ms);
  EXPECT_EQ(rig.p->SelectMonitor(bg, 1).Text(),
            "pipeline: monitor switch refused recently, retry later: monitor 1, next attempt in "
            "50ms");
  // Capture went back to monitor 0 after every failure.
  EXPECT_EQ(rig.cap->Starts().back(), 0);
  EXPECT_EQ(rig.p->ScreenInfo().Active, 0);
}

TEST(PipelineRun, ThirtiethInvalidFrameStopsCapture) {
  LoopRig rig;
  rig.Start();
  ASSERT_TRUE(rig.Idle());
  for (int i = 0; i < 29; ++i) rig.cap->Push(Shot{.badStride = true});
  ASSERT_TRUE(rig.Pump([&] { return rig.cap->Left() == 0 && rig.cap->Waiting() == 1; }));
  EXPECT_TRUE(rig.p->ScreenInfo().Available);
  EXPECT_EQ(rig.enc->Calls().size(), 0u);
  rig.cap->Push(Shot{.badStride = true});
  ASSERT_TRUE(rig.Pump([&] { return !rig.p->ScreenInfo().Available; }));
  EXPECT_EQ(rig.p->ScreenInfo().Reason, "capture_failed");
  EXPECT_EQ(rig.enc->Calls().size(), 0u);
  EXPECT_GE(rig.cap->Stops(), 1);
  // The retry restarts capture; the first good frame makes the screen available again.
  rig.cap->Push(Shot{});
  ASSERT_TRUE(rig.Pump([&] { return !rig.enc->Calls().empty(); }));
  EXPECT_TRUE(rig.p->ScreenInfo().Available);
  EXPECT_TRUE(rig.enc->Calls().front().idr);
}

TEST(PipelineRun, GoodFrameResetsTheInvalidCount) {
  LoopRig rig;
  rig.Start();
  ASSERT_TRUE(rig.Idle());
  for (int i = 0; i < 29; ++i) rig.cap->Push(Shot{.badStride = true});
  rig.cap->Push(Shot{});
  for (int i = 0; i < 29; ++i) rig.cap->Push(Shot{.badStride = true});
  ASSERT_TRUE(rig.Pump([&] { return rig.cap->Left() == 0 && rig.cap->Waiting() == 1; }));
  EXPECT_TRUE(rig.p->ScreenInfo().Available);
  EXPECT_EQ(rig.sink->Count(), 1u);
}

TEST(PipelineRun, EncoderFailingForGoodEndsTheRun) {
  LoopRig rig([](Config& c) { c.MaxEncodeErrors = 3; });
  rig.enc->fail = true;
  rig.Start();
  ASSERT_TRUE(rig.Idle());
  for (int i = 0; i < 10; ++i) rig.cap->Push(Shot{});
  ASSERT_TRUE(rig.Pump([&] { return rig.ended.load(); }));
  EXPECT_THAT(rig.runErr, testing::IsError(ErrEncoderFailure));
  EXPECT_EQ(rig.runErr.Text(),
            "pipeline: encoder failure: 3 consecutive errors, last: fake encoder: broken");
  EXPECT_EQ(rig.enc->Calls().size(), 3u);
  EXPECT_EQ(rig.sink->Count(), 0u);
}

TEST(PipelineRun, SecureDesktopIsPublishedOnceAndEndsWithTheFirstGoodFrame) {
  LoopRig rig;
  rig.Start();
  ASSERT_TRUE(rig.Idle());
  rig.cap->Push(Shot{});
  ASSERT_TRUE(Eventually([&] { return rig.sink->Count() == 1; }));
  rig.cap->Push(Shot{.err = capture::ErrDesktopSwitched});
  ASSERT_TRUE(Eventually([&] { return !rig.p->ScreenInfo().Available; }));
  EXPECT_EQ(rig.p->ScreenInfo().Reason, "secure_desktop");
  const size_t pubs = rig.Pubs().size();
  // Still on the secure desktop at the retry: nothing new is published.
  rig.cap->Push(Shot{.err = capture::ErrDesktopSwitched});
  ASSERT_TRUE(rig.Pump([&] { return rig.cap->Left() == 0 && rig.cap->Waiting() == 1; }));
  EXPECT_EQ(rig.Pubs().size(), pubs);
  // Back: the restart alone does not make the picture available; the first frame does.
  ASSERT_TRUE(rig.Pump([&] { return rig.cap->Waiting() == 1 && rig.cap->Starts().size() >= 3; }));
  EXPECT_FALSE(rig.p->ScreenInfo().Available);
  const size_t sent = rig.sink->Count(), calls = rig.enc->Calls().size();
  rig.cap->Push(Shot{});
  ASSERT_TRUE(rig.Pump([&] { return rig.p->ScreenInfo().Available; }));
  auto last = rig.Pubs().back();
  EXPECT_TRUE(last.Available);
  EXPECT_EQ(last.Reason, "");
  // The owed key frame follows as soon as the key frame interval allows.
  EXPECT_TRUE(rig.Pump([&] {
    auto c = rig.enc->Calls();
    return rig.sink->Count() > sent && std::any_of(c.begin() + static_cast<ptrdiff_t>(calls),
                                                   c.end(), [](const Encoded& e) { return e.idr; });
  }));
}

TEST(PipelineRun, SelectMonitorAfterTheEndIsNotRunning) {
  LoopRig rig;
  rig.p->wake();  // harmless before Run
  rig.Start();
  ASSERT_TRUE(rig.Idle());
  rig.tasks.Cancel();
  ASSERT_TRUE(Eventually([&] { return rig.ended.load(); }));
  EXPECT_THAT(rig.runErr, testing::IsError(base::Canceled));
  EXPECT_THAT(rig.p->SelectMonitor(base::Context::Background(), 0),
              testing::IsError(ErrNotRunning));
}

TEST(PipelineMonitors, FoundAgainByIdentityNotPosition) {
  using internal::findMonitor;
  auto at = [](capture::Monitor m, int i) {
    m.Index = i;
    return m;
  };
  const auto a = Mon("A", 0, 0, true, "id-a"), b = Mon("B", 64, 0, false, "id-b");
  EXPECT_EQ(findMonitor(at(a, 0), {b, a}), 1);  // reordered: found by ID
  EXPECT_EQ(findMonitor(at(a, 0), {b}), std::nullopt);
  const auto n1 = Mon("A", 0, 0), n2 = Mon("B", 64, 0);
  EXPECT_EQ(findMonitor(at(n1, 0), {n2, n1}), 1);  // no IDs: by name
  // Same names: the remembered position decides, then the corner.
  const auto s1 = Mon("S", 0, 0), s2 = Mon("S", 64, 0);
  EXPECT_EQ(findMonitor(at(s2, 1), {s1, s2}), 1);
  EXPECT_EQ(findMonitor(at(s2, 5), {s1, s2}), 1);
  EXPECT_EQ(findMonitor(at(s2, 5), {s2, s1}), 0);
  EXPECT_EQ(findMonitor(at(Mon("S", 9, 9), 5), {s1, s2}), std::nullopt);
}

TEST(PipelineRun, ConfiguredMonitorAndTheReorderedLayout) {
  // Monitor 5 of two: the primary, and the wish is never reconsidered.
  LoopRig rig([](Config& c) { c.Monitor = 5; });
  rig.cap->SetMonitors({Mon("A", 0, 0), Mon("B", 64, 0, true)});
  rig.Start();
  ASSERT_TRUE(rig.Idle());
  EXPECT_EQ(rig.cap->Starts(), std::vector<int>{1});
  // The capturer lists the monitors in another order: capture follows B to its new position.
  rig.cap->SetMonitors({Mon("B", 64, 0, true), Mon("A", 0, 0), Mon("C", 128, 0)});
  ASSERT_TRUE(rig.Pump([&] { return rig.cap->Starts().size() == 2; }));
  EXPECT_EQ(rig.cap->Starts().back(), 0);
  ASSERT_TRUE(Eventually([&] { return rig.p->ScreenInfo().Monitors.size() == 3; }));
  EXPECT_EQ(rig.p->ScreenInfo().Active, 0);
}

TEST(PipelineRun, KeyframeRequestDuringACaptureWaitIsServedAtOnce) {
  LoopRig rig;
  rig.Start();
  ASSERT_TRUE(rig.Idle());
  rig.cap->Push(Shot{});
  ASSERT_TRUE(Eventually([&] { return rig.sink->Count() == 1; }));
  ASSERT_TRUE(rig.Idle());
  rig.clock.Advance(600ms);  // past the key frame interval, before any timer of the loop
  rig.p->RequestKeyframe();
  ASSERT_TRUE(Eventually([&] { return rig.sink->Count() == 2; }));
  const auto last = rig.enc->Calls().back();
  EXPECT_TRUE(last.idr);
  EXPECT_EQ(last.kind, FrameKind::Keyframe);
  EXPECT_EQ(rig.p->Metrics().KeyframeReqs, 1u);
}

// A heartbeat is marked unchanged only while the viewer surely holds the very picture the
// encoder coded last. Each case starts from a delivered first picture, does something, then
// lists the encodes that follow: a wrong mark would show a stale picture, a missing one costs an
// encode, and one encode of the picture makes the next heartbeat unchanged again.
TEST(PipelineRun, OnlyAHeartbeatOfTheDeliveredPictureIsUnchanged) {
  using K = FrameKind;
  struct Want {
    K kind;
    bool unchanged;
  };
  struct Case {
    const char* name;
    std::function<void(LoopRig&)> act;
    std::vector<Want> then;
    base::Duration idrInterval{0};
  };
  const auto newPicture = [](LoopRig& rig) {
    rig.clock.Advance(100ms);
    rig.cap->Push(Shot{.fill = 0x80});
  };
  const Case cases[] = {
      {"a still screen", [](LoopRig&) {}, {{K::Heartbeat, true}, {K::Heartbeat, true}}},
      {"a heartbeat whose encode failed",
       [](LoopRig& rig) {
         std::lock_guard l(rig.enc->mu);
         rig.enc->failNext = 1;
       },
       {{K::Heartbeat, true}, {K::Heartbeat, false}, {K::Heartbeat, true}}},
      {"a new picture whose sample was refused",
       [&](LoopRig& rig) {
         {
           std::lock_guard l(rig.sink->mu);
           rig.sink->refuseNext = 1;
         }
         newPicture(rig);
       },
       {{K::Captured, false}, {K::Heartbeat, false}, {K::Heartbeat, true}}},
      {"a new picture the encoder made nothing of",
       [&](LoopRig& rig) {
         {
           std::lock_guard l(rig.enc->mu);
           rig.enc->emptyNext = 1;
         }
         newPicture(rig);
       },
       {{K::Captured, false}, {K::Heartbeat, false}, {K::Heartbeat, true}}},
      {"the first heartbeat of a repainted picture",
       [](LoopRig& rig) {
         ASSERT_FALSE(rig.reg->Set("w", capture::Rect{0, 0, 8, 8}, redact::Source("consent")));
       },
       {{K::Heartbeat, false}, {K::Heartbeat, true}}},
      {"a key frame owed but not yet allowed",
       [](LoopRig& rig) { rig.p->RequestKeyframe(); },
       {{K::Heartbeat, false}, {K::Keyframe, false}, {K::Heartbeat, true}},
       2s},
      {"a size change",
       [&](LoopRig& rig) {
         auto big = Mon("A", 0, 0, true);
         big.W = 96;
         big.H = 64;
         rig.cap->SetMonitors({big, Mon("B", 96, 0)});
         rig.cap->Push(Shot{});  // of the new size: capture restarts for the new layout
         ASSERT_TRUE(rig.Pump([&] {
           std::lock_guard l(rig.enc->mu);
           return rig.enc->sizes.size() == 2;
         }));
         newPicture(rig);
       },
       {{K::Captured, false}, {K::Heartbeat, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRig rig([&](Config& cfg) { cfg.IDRInterval = c.idrInterval; });
    rig.Start();
    ASSERT_TRUE(rig.Idle());
    rig.cap->Push(Shot{});
    ASSERT_TRUE(Eventually([&] { return rig.sink->Count() == 1; }));
    ASSERT_TRUE(rig.Idle());
    const size_t before = rig.enc->Calls().size();
    c.act(rig);
    ASSERT_TRUE(rig.Pump([&] { return rig.enc->Calls().size() >= before + c.then.size(); }));
    const auto calls = rig.enc->Calls();
    for (size_t i = 0; i < c.then.size(); ++i) {
      SCOPED_TRACE(i);
      const Encoded& got = calls[before + i];
      EXPECT_EQ(got.kind, c.then[i].kind);
      EXPECT_EQ(got.unchanged, c.then[i].unchanged);
    }
    for (const Encoded& e : calls) {
      if (e.kind != FrameKind::Heartbeat || e.idr) {
        EXPECT_FALSE(e.unchanged);
      }
    }
  }
}

TEST(PipelineRun, SeparateCursorNeedsASinkAndACapableCapturer) {
  LoopRig rig;
  rig.Start();
  ASSERT_TRUE(rig.Idle());
  rig.p->SetSeparateCursor(true);
  ASSERT_TRUE(rig.Idle());
  EXPECT_FALSE(rig.p->SeparateCursorActive());
}

TEST(PipelineRun, CaptureErrorRestartsAtOnceWithAFreshCapturerThenBacksOff) {
  base::FakeClock* clk = nullptr;
  std::shared_ptr<FakeCapturer> second;
  std::atomic<int> reopened{0};
  LoopRig rig([&](Config& c) {
    c.Reopen = [&]() -> base::Result<std::shared_ptr<capture::Capturer>> {
      ++reopened;
      return std::static_pointer_cast<capture::Capturer>(second);
    };
  });
  clk = &rig.clock;
  second = std::make_shared<FakeCapturer>(*clk);
  second->SetMonitors({Mon("A", 0, 0, true), Mon("B", 64, 0)});
  rig.Start();
  ASSERT_TRUE(rig.Idle());
  rig.cap->Push(Shot{});
  ASSERT_TRUE(Eventually([&] { return rig.sink->Count() == 1; }));
  rig.clock.Advance(2100ms);
  rig.cap->Push(Shot{.err = base::Error::New("fake: broken pipe")});
  ASSERT_TRUE(Eventually([&] { return second->Starts().size() == 1 && second->Waiting() == 1; }));
  EXPECT_EQ(reopened.load(), 1);
  EXPECT_TRUE(rig.p->ScreenInfo().Available);  // restarted at once, nothing announced
  second->Push(Shot{.err = base::Error::New("fake: broken pipe")});
  ASSERT_TRUE(Eventually([&] { return !rig.p->ScreenInfo().Available; }));
  EXPECT_EQ(rig.p->ScreenInfo().Reason, "capture_failed");
  EXPECT_EQ(second->Starts().size(), 1u);  // waits 100 ms
  // The pause is armed just after the screen is announced unavailable, at a moment the test
  // cannot see: a step of the pause's length that came first is followed by another.
  EXPECT_TRUE(Eventually([&] {
    rig.clock.Advance(100ms);
    return second->Starts().size() == 2;
  }));
}

}  // namespace
}  // namespace kestrova::pipeline
