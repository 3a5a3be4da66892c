#include "agent/capture/windows/dxgi/fallback.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/format.h"
#include "testing/error_matchers.h"

namespace kestrova::dxgi {
namespace {

using std::chrono::milliseconds;

// A capturer whose results are scripted and whose Next takes fake time.
class ScriptedCapturer : public capture::Capturer,
                         public capture::CursorSource,
                         public capture::CapabilityReporter {
 public:
  ScriptedCapturer(std::string name, base::FakeClock& clock)
      : name_(std::move(name)), clock_(clock) {}
  base::Result<std::vector<capture::Monitor>> Monitors() override {
    capture::Monitor m;
    m.Name = name_;
    return std::vector<capture::Monitor>{m};
  }
  base::Error Start(int i) override {
    starts.push_back(i);
    return startErr;
  }
  base::Result<capture::FramePtr> Next(const base::Context&, base::Duration timeout) override {
    timeouts.push_back(timeout);
    clock_.Advance(spend);
    if (nexts.empty()) return base::Fail(capture::ErrNoChange);
    base::Error e = nexts.front();
    nexts.pop_front();
    if (e) return base::Fail(e);
    return capture::FramePtr(std::make_unique<capture::Frame>(2, 2, 4));
  }
  base::Error Stop() override {
    stops++;
    if (stopsOut != nullptr) ++*stopsOut;
    return stopErr;
  }
  void SetCursorSink(capture::CursorSink sink) override { sinkSet = static_cast<bool>(sink); }
  capture::Capabilities Capabilities() override { return caps; }

  std::string name_;
  base::FakeClock& clock_;
  base::Error startErr, stopErr;
  std::deque<base::Error> nexts;  // null: a frame
  base::Duration spend{};
  std::vector<int> starts;
  std::vector<base::Duration> timeouts;
  int stops = 0;
  int* stopsOut = nullptr;  // also counted here, so the count outlives a dropped instance
  bool sinkSet = false;
  capture::Capabilities caps;
};

struct Rig {
  base::FakeClock clock;
  ScriptedCapturer* primary = nullptr;
  ScriptedCapturer* secondary = nullptr;  // the last one opened
  int opens = 0;
  int secondaryStops = 0;
  base::Error openErr;
  base::Error secondaryStartErr;
  std::deque<base::Error> secondaryNexts;
  std::unique_ptr<Fallback> fb;
  Rig() {
    auto p = std::make_unique<ScriptedCapturer>("primary", clock);
    primary = p.get();
    fb = NewFallback(
        std::move(p),
        [this]() -> base::Result<std::unique_ptr<capture::Capturer>> {
          opens++;
          if (openErr) return base::Fail(openErr);
          auto s = std::make_unique<ScriptedCapturer>("secondary", clock);
          s->startErr = secondaryStartErr;
          s->nexts = secondaryNexts;
          s->caps.DirtyRects = true;
          s->stopsOut = &secondaryStops;
          secondary = s.get();
          return s;
        },
        clock);
  }
};

TEST(Fallback, DesktopSwitchAtStartIsReturnedWithoutSwitching) {
  Rig rig;
  rig.primary->startErr = base::Errorf("busy: %w", capture::ErrDesktopSwitched);
  EXPECT_EQ(rig.fb->Start(0), rig.primary->startErr);
  EXPECT_EQ(rig.opens, 0);
  auto r = rig.fb->Next(base::Context::Background(), milliseconds(10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "fallback: not started: capture: unavailable");
}

TEST(Fallback, UnavailablePrimaryAtStartSwitches) {
  Rig rig;
  rig.primary->startErr = base::Errorf("no shm: %w", capture::ErrUnavailable);
  ASSERT_FALSE(rig.fb->Start(1));
  EXPECT_EQ(rig.opens, 1);
  EXPECT_EQ(rig.secondary->starts, std::vector<int>{1});
  EXPECT_TRUE(rig.fb->Capabilities().DirtyRects);
  EXPECT_EQ((*rig.fb->Monitors())[0].Name, "primary");
}

TEST(Fallback, BothFailingKeepsBothErrors) {
  struct Case {
    bool noOpener;
    bool openFails;
    bool startFails;
    const char* prefix;
  } cases[] = {{true, false, false, "fallback: no secondary backend: capture: unavailable"},
               {false, true, false, "fallback: open secondary backend: nope"},
               {false, false, true, "fallback: start secondary backend: broken"}};
  for (const auto& c : cases) {
    Rig rig;
    if (c.noOpener) {
      auto p = std::make_unique<ScriptedCapturer>("primary", rig.clock);
      rig.primary = p.get();
      rig.fb = NewFallback(std::move(p), nullptr, rig.clock);
    }
    if (c.openFails) rig.openErr = base::Error::New("nope");
    if (c.startFails) rig.secondaryStartErr = base::Error::New("broken");
    rig.primary->startErr = base::Error::New("primary broke");
    auto err = rig.fb->Start(0);
    EXPECT_EQ(err.Text(), std::string(c.prefix) + " (primary: primary broke)");
    EXPECT_THAT(err, testing::IsError(rig.primary->startErr));
    if (c.openFails) {
      EXPECT_THAT(err, testing::IsError(rig.openErr));
    }
    if (c.startFails) {
      EXPECT_EQ(rig.secondaryStops, 1);
    }
    EXPECT_FALSE(rig.fb->Next(base::Context::Background(), milliseconds(1)));
  }
}

TEST(Fallback, TransientPrimaryErrorsPassThrough) {
  Rig rig;
  ASSERT_FALSE(rig.fb->Start(0));
  const base::Error transient[] = {
      capture::ErrNoChange, base::Errorf("x: %w", capture::ErrDeviceLost),
      base::Errorf("y: %w", capture::ErrDesktopSwitched), base::Canceled, base::DeadlineExceeded};
  for (const auto& e : transient) {
    rig.primary->nexts.push_back(e);
    auto r = rig.fb->Next(base::Context::Background(), milliseconds(10));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), e);
  }
  EXPECT_EQ(rig.opens, 0);
}

TEST(Fallback, FatalPrimaryErrorSwitchesWithTheRemainingTime) {
  for (int spent : {30, 120}) {
    Rig rig;
    rig.secondaryNexts = {base::Error{}};
    ASSERT_FALSE(rig.fb->Start(0));
    rig.primary->nexts.push_back(base::Error::New("unexpected result"));
    rig.primary->spend = milliseconds(spent);
    auto r = rig.fb->Next(base::Context::Background(), milliseconds(100));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(rig.primary->stops, 1);
    ASSERT_EQ(rig.secondary->timeouts.size(), 1u);
    EXPECT_EQ(rig.secondary->timeouts[0], milliseconds(std::max(0, 100 - spent)));
    // A fatal error of the secondary is returned as is; the primary is not tried again.
    const base::Error fatal = base::Error::New("secondary broke");
    rig.secondary->nexts.push_back(fatal);
    auto r2 = rig.fb->Next(base::Context::Background(), milliseconds(10));
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error(), fatal);
    EXPECT_EQ(rig.opens, 1);
    // The next Start tries the primary again.
    ASSERT_FALSE(rig.fb->Start(0));
    EXPECT_EQ(rig.primary->starts.size(), 2u);
  }
}

TEST(Fallback, SinkReachesPrimaryAndLaterTheSecondary) {
  Rig rig;
  rig.fb->SetCursorSink([](const capture::CursorState&, const capture::Rect&) {});
  EXPECT_TRUE(rig.primary->sinkSet);
  rig.primary->startErr = base::Error::New("fatal");
  ASSERT_FALSE(rig.fb->Start(0));
  EXPECT_TRUE(rig.secondary->sinkSet);
}

TEST(Fallback, StopTwiceAndStopErrors) {
  Rig rig;
  ASSERT_FALSE(rig.fb->Start(0));
  rig.primary->stopErr = base::Error::New("stop failed");
  EXPECT_EQ(rig.fb->Stop(), rig.primary->stopErr);
  EXPECT_FALSE(rig.fb->Stop());
  EXPECT_EQ(rig.primary->stops, 1);
  EXPECT_FALSE(rig.fb->Capabilities().DirtyRects);
}

}  // namespace
}  // namespace kestrova::dxgi
