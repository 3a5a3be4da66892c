#include "desktop/service/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/log.h"
#include "desktop/service/stream_fake_test.h"
#include "testing/alloc_counter.h"
#include "testing/error_matchers.h"
#include "testing/test_clock.h"

// The program's allocation counter is installed by client_test.cpp.

namespace kestrova::service {
namespace {

using ::kestrova::testing::g_allocations;
using ::kestrova::testing::g_counting;
using ::kestrova::testing::IsError;
using ::testing::ElementsAre;
using testutil::Got;
using testutil::Shot;

constexpr base::Duration kInterval = base::milliseconds(100);

capture::Monitor Mon(int x, int y, int w, int h, bool primary = false) {
  capture::Monitor m;
  m.X = x;
  m.Y = y;
  m.W = w;
  m.H = h;
  m.Primary = primary;
  return m;
}

// A stream over a scripted capturer, a recording sink and a grant held by the test. Each Next
// moves the fake clock by one interval, so pacing never waits on the test thread.
struct StreamFixture {
  base::FakeClock clock;
  testutil::ScriptCapturer cap;
  testutil::RecordingSink sink;
  Writer w{sink};
  testutil::FakeStreamRun run;
  std::shared_ptr<base::MemorySink> logs = std::make_shared<base::MemorySink>();
  base::Logger log{logs, clock};
  std::function<base::Error()> openErr;
  ScreenStream s{run, w, cap.Opener([this] { return openErr ? openErr() : base::Error(); }), log,
                 clock};

  StreamFixture() {
    cap.clock = &clock;
    cap.step = kInterval;
    cap.SetMonitors({Mon(0, 0, 64, 32, true)});
    // Running out of script ends the grant.
    cap.onEmpty = [this] { run.valid = false; };
  }
  // The frames written: (Full, W, H) per FrameBegin.
  std::vector<FrameBegin> Frames(const std::vector<Got>& got) {
    std::vector<FrameBegin> out;
    for (const Got& g : got) {
      if (g.type == MsgType::kFrameBegin) out.push_back(g.begin);
    }
    return out;
  }
  size_t Count(const std::vector<Got>& got, MsgType t) {
    size_t n = 0;
    for (const Got& g : got) n += g.type == t ? 1 : 0;
    return n;
  }
  int LogCount(std::string_view msg) {
    int n = 0;
    for (const std::string& l : logs->Lines()) {
      n += l.find(base::Sprintf("\"msg\":%q", msg)) != std::string::npos ? 1 : 0;
    }
    return n;
  }
};

TEST(ScreenStreamTest, WholeFramesAfterOpenOnResizeAndOnRefresh) {
  StreamFixture f;
  const capture::Rect d{2, 3, 10, 7};
  f.cap.Push(Shot{.dirty = {d}});                                    // first after open: whole
  f.cap.Push(Shot{.dirty = {d}});                                    // dirty only
  f.cap.Push(Shot{.dirty = {d}, .during = [&] { f.s.Refresh(); }});  // refresh: whole
  f.cap.Push(Shot{.dirty = {d}});                                    // dirty only
  f.cap.Push(Shot{.w = 40, .h = 20, .dirty = {d}, .during = [&] { f.s.Refresh(); }});
  f.cap.Push(Shot{.w = 40, .h = 20, .dirty = {d}});  // the pending refresh: whole
  f.cap.Push(Shot{.w = 40, .h = 20, .dirty = {d}});  // dirty only
  f.cap.Push(Shot{.w = 64, .h = 32});                // resized: whole

  EXPECT_TRUE(f.s.captureGranted(base::Context::Background(), kInterval));
  const std::vector<Got> got = f.sink.Take();
  ASSERT_EQ(got.front().type, MsgType::kMonitors);
  std::vector<std::tuple<bool, int, int>> frames;
  for (const FrameBegin& b : f.Frames(got)) frames.emplace_back(b.Full, b.W, b.H);
  EXPECT_THAT(frames, ElementsAre(std::tuple(true, 64, 32), std::tuple(false, 64, 32),
                                  std::tuple(true, 64, 32), std::tuple(false, 64, 32),
                                  std::tuple(true, 40, 20), std::tuple(true, 40, 20),
                                  std::tuple(false, 40, 20), std::tuple(true, 64, 32)));
  // A dirty-only frame carries exactly its rectangle.
  for (size_t i = 0; i + 2 < got.size(); ++i) {
    if (got[i].type == MsgType::kFrameBegin && !got[i].begin.Full) {
      ASSERT_EQ(got[i + 1].type, MsgType::kTile);
      EXPECT_EQ(got[i + 1].tile.X, 2);
      EXPECT_EQ(got[i + 1].tile.Y, 3);
      EXPECT_EQ(got[i + 1].tile.W, 8);
      EXPECT_EQ(got[i + 1].tile.H, 4);
      EXPECT_EQ(got[i + 2].type, MsgType::kFrameEnd);
    }
  }
  EXPECT_EQ(f.cap.stops, 1);
  EXPECT_EQ(f.run.finished, 0);
}

TEST(ScreenStreamTest, DirtyRectanglesAreClippedInOrderAndTilesCarryTheRows) {
  StreamFixture f;
  f.sink.keepPix = true;
  // A frame whose rows are wider than its pixels (stride 4w + 8) with a pattern by position.
  capture::Frame fr(6, 4, 8);
  std::vector<uint8_t> store(static_cast<size_t>(6 * 4 + 8) * 4);
  for (size_t i = 0; i < store.size(); ++i) store[i] = static_cast<uint8_t>(i);
  fr.Stride = 6 * 4 + 8;
  fr.Pix = store;
  fr.AddDirty({4, 2, 6, 4});
  fr.Dirty.push_back({-3, -3, 2, 1});  // partly outside: clipped to (0,0)-(2,1)
  fr.Dirty.push_back({5, 5, 9, 9});    // outside: nothing
  ASSERT_OK(f.s.sendFrame(fr, 0, false));
  const std::vector<Got> got = f.sink.Take();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_FALSE(got[0].begin.Full);
  EXPECT_EQ(got[1].tile.X, 4);
  EXPECT_EQ(got[1].tile.Y, 2);
  EXPECT_EQ(got[1].tile.W, 2);
  EXPECT_EQ(got[1].tile.H, 2);
  std::vector<uint8_t> want;
  for (int y = 2; y < 4; ++y) {
    for (int b = 0; b < 8; ++b) want.push_back(store[static_cast<size_t>(y * fr.Stride + 16 + b)]);
  }
  EXPECT_EQ(got[1].pix, want);
  EXPECT_EQ(got[2].tile.X, 0);
  EXPECT_EQ(got[2].tile.Y, 0);
  EXPECT_EQ(got[2].tile.W, 2);
  EXPECT_EQ(got[2].tile.H, 1);
  EXPECT_EQ(got[3].type, MsgType::kFrameEnd);
}

TEST(ScreenStreamTest, FramesOutsideTheLimitsAreRefusedUnsent) {
  StreamFixture f;
  struct Case {
    int w, h, stride;
    size_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {8193, 1, 8193 * 4, 8193 * 4, "captured frame 8193x1 stride 32772"},
      {1, 8193, 4, 8193 * 4, "captured frame 1x8193 stride 4"},
      {0, 1, 0, 4, "captured frame 0x1 stride 0"},
      {4, 2, 15, 64, "captured frame 4x2 stride 15"},
      {4, 2, 20, 35, "captured frame 4x2 stride 20"},  // 16 + 20 bytes needed
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> store(c.bytes);
    capture::Frame fr;
    fr.W = c.w;
    fr.H = c.h;
    fr.Stride = c.stride;
    fr.Pix = store;
    base::Error err = f.s.sendFrame(fr, 0, true);
    EXPECT_THAT(err, IsError(ErrProtocol)) << c.text;
    EXPECT_EQ(err.Text(), std::string("service: protocol violation: ") + c.text);
  }
  EXPECT_TRUE(f.sink.Take().empty());
  // Exactly the bytes needed: the last row need not be padded.
  std::vector<uint8_t> store(36);
  capture::Frame fr;
  fr.W = 4;
  fr.H = 2;
  fr.Stride = 20;
  fr.Pix = store;
  EXPECT_OK(f.s.sendFrame(fr, 0, true));
}

TEST(ScreenStreamTest, AFrameTooWideCountsAsAFailureAndIsNotSent) {
  StreamFixture f;
  for (int i = 0; i < 4; ++i) f.cap.Push(Shot{.w = 8193, .h = 1});
  f.cap.onEmpty = {};
  EXPECT_FALSE(testing::RunDriven(f.clock, kInterval, [&] {
    return f.s.captureGranted(base::Context::Background(), kInterval);
  }));
  EXPECT_EQ(f.run.finished, 1);
  EXPECT_EQ(f.cap.opens, 4);
  EXPECT_TRUE(f.Frames(f.sink.Take()).empty());
  EXPECT_EQ(f.LogCount("secure capture failed for good"), 0);
}

TEST(ScreenStreamTest, LargestFrameGoesOutInBandsOf32Rows) {
  StreamFixture f;
  // 256 MiB of pixels, left untouched except for the rows sent.
  const size_t bytes = size_t{8192} * 8192 * 4;
  auto store = std::make_unique_for_overwrite<uint8_t[]>(bytes);
  capture::Frame big;
  big.W = 8192;
  big.H = 8192;
  big.Stride = 8192 * 4;
  big.Pix = std::span<uint8_t>(store.get(), bytes);
  big.Dirty.reserve(2);
  // A full-width rectangle: 32 rows per tile.
  big.Dirty.push_back({0, 100, 8192, 164});
  // A narrow one takes as many rows as fit in 1 MiB; the last band is the rest.
  big.Dirty.push_back({100, 0, 200, 8192});
  ASSERT_OK(f.s.sendFrame(big, 3, false));
  const std::vector<Got> got = f.sink.Take();
  ASSERT_EQ(got.size(), 2u + 2u + 4u);
  EXPECT_EQ(got[0].begin.W, 8192);
  EXPECT_EQ(got[0].begin.H, 8192);
  EXPECT_EQ(got[0].begin.Monitor, 3);
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(got[i].tile.W, 8192);
    EXPECT_EQ(got[i].tile.H, 32);
    EXPECT_EQ(got[i].tile.Y, 100 + (i - 1) * 32);
  }
  EXPECT_EQ(got[3].tile.W, 100);
  EXPECT_EQ(got[3].tile.H, 2621);
  EXPECT_EQ(got[6].tile.H, 8192 - 3 * 2621);
  EXPECT_EQ(got[7].type, MsgType::kFrameEnd);
}

TEST(ScreenStreamTest, OpenReportsTheFirst16MonitorsAndPicksTheSelection) {
  StreamFixture f;
  std::vector<capture::Monitor> many;
  for (int i = 0; i < 17; ++i) many.push_back(Mon(i * 100, 0, 100, 50, i == 2 || i == 5));
  f.cap.SetMonitors(many);

  struct Case {
    uint8_t select;
    int want;
  };
  for (const Case c : {Case{7, 7}, Case{15, 15}, Case{16, 5}, Case{200, 5}}) {
    f.s.Select(c.select);
    auto o = f.s.open();
    ASSERT_OK(o);
    EXPECT_EQ(o->index, c.want) << int(c.select);
    EXPECT_EQ(f.cap.starts.back(), c.want);
    base::IgnoreError(o->capturer->Stop(), "test");
  }
  const std::vector<Got> got = f.sink.Take();
  ASSERT_EQ(got.size(), 4u);
  ASSERT_EQ(got[0].monitors.List.size(), 16u);
  EXPECT_EQ(got[0].monitors.List[5],
            (Monitor{.X = 500, .Y = 0, .W = 100, .H = 50, .Primary = true}));
  EXPECT_TRUE(f.s.MonitorAt(1500, 0, 100, 50));
  EXPECT_FALSE(f.s.MonitorAt(1600, 0, 100, 50));  // the 17th is never served
  EXPECT_FALSE(f.s.MonitorAt(1500, 0, 100, 51));
}

TEST(ScreenStreamTest, OpenFailuresStopTheCapturerAndSayWhy) {
  const base::Error boom = base::Error::New("boom");
  struct Case {
    std::vector<capture::Monitor> mons;
    base::Error monErr;
    base::Error startErr;
    base::Error openErr;
    base::Error want;
    const char* text;
    int stops;
  };
  const Case cases[] = {
      {{}, {}, {}, boom, boom, "open capture: boom", 0},
      {{}, {}, {}, {}, capture::ErrUnavailable, "list monitors: capture: unavailable", 1},
      {{Mon(0, 0, 10, 10)}, boom, {}, {}, boom, "list monitors: boom", 1},
      {{Mon(0, 0, 10, 10), Mon(10, 0, 8193, 10)},
       {},
       {},
       {},
       capture::ErrUnavailable,
       "monitor 8193x10: capture: unavailable",
       1},
      {{Mon(0, 0, 0, 10)},
       {},
       {},
       {},
       capture::ErrUnavailable,
       "monitor 0x10: capture: unavailable",
       1},
      {{Mon(0, 0, 10, 10)}, {}, boom, {}, boom, "start monitor 0: boom", 1},
      // An origin the protocol cannot carry fails the Monitors write.
      {{Mon(1 << 21, 0, 10, 10)}, {}, {}, {}, ErrProtocol, nullptr, 1},
  };
  for (const Case& c : cases) {
    StreamFixture f;
    f.cap.SetMonitors(c.mons);
    f.cap.monErr = c.monErr;
    if (c.startErr) f.cap.startErr[0] = c.startErr;
    f.openErr = [&] { return c.openErr; };
    auto o = f.s.open();
    ASSERT_THAT(o, IsError(c.want));
    if (c.text) {
      EXPECT_EQ(o.error().Text(), c.text);
    }
    EXPECT_EQ(f.cap.stops, c.stops) << o.error().Text();
  }
  // 8192 on both sides is allowed.
  StreamFixture f;
  f.cap.SetMonitors({Mon(0, 0, 8192, 8192)});
  EXPECT_OK(f.s.open());
}

TEST(ScreenStreamTest, ASelectReopensReportsAndSendsWholeUncounted) {
  StreamFixture f;
  f.cap.SetMonitors({Mon(0, 0, 64, 32, true), Mon(64, 0, 32, 16)});
  const capture::Rect d{0, 0, 4, 4};
  // Five switches back and forth: more than the failures tolerated, none counted.
  for (int i = 0; i < 6; ++i) {
    f.cap.Push(Shot{.dirty = {d}});
    f.cap.Push(Shot{.dirty = {d}, .during = [&f, i] { f.s.Select((i + 1) % 2); }});
  }
  EXPECT_TRUE(f.s.captureGranted(base::Context::Background(), kInterval));
  EXPECT_EQ(f.run.finished, 0);
  EXPECT_THAT(f.cap.starts, ElementsAre(0, 1, 0, 1, 0, 1, 0));
  const std::vector<Got> got = f.sink.Take();
  EXPECT_EQ(f.Count(got, MsgType::kMonitors), 7u);
  // After each Monitors the first frame is whole and names the new monitor.
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].type != MsgType::kMonitors || i + 1 >= got.size()) continue;
    ASSERT_EQ(got[i + 1].type, MsgType::kFrameBegin);
    EXPECT_TRUE(got[i + 1].begin.Full);
  }
  EXPECT_FALSE(f.s.Selected().TryTake());  // the selection's signal was taken
}

TEST(ScreenStreamTest, ASelectionOutsideTheListStreamsThePrimary) {
  StreamFixture f;
  f.cap.SetMonitors({Mon(0, 0, 64, 32), Mon(64, 0, 32, 16, true), Mon(96, 0, 16, 16)});
  f.s.Select(9);
  for (int i = 0; i < 3; ++i) f.cap.Push(Shot{});
  EXPECT_TRUE(f.s.captureGranted(base::Context::Background(), kInterval));
  EXPECT_THAT(f.cap.starts, ElementsAre(1));
  for (const FrameBegin& b : f.Frames(f.sink.Take())) {
    EXPECT_EQ(b.Monitor, 1);
    EXPECT_EQ(b.W, 32);
  }
}

TEST(ScreenStreamTest, AFrameAfterTheGrantEndedGoesBackUnsent) {
  StreamFixture f;
  f.cap.Push(Shot{});
  f.cap.Push(Shot{.during = [&] { f.run.valid = false; }});
  EXPECT_TRUE(f.s.captureGranted(base::Context::Background(), kInterval));
  EXPECT_EQ(f.Frames(f.sink.Take()).size(), 1u);
  EXPECT_EQ(f.cap.pools.begin()->second->Available(), 2);
  // A new grant (another epoch) ends the old one just the same.
  StreamFixture g;
  g.cap.Push(Shot{});
  g.cap.Push(Shot{.during = [&] { g.run.epoch = 2; }});
  g.cap.onEmpty = {};
  EXPECT_TRUE(g.s.captureGranted(base::Context::Background(), kInterval));
  EXPECT_EQ(g.Frames(g.sink.Take()).size(), 1u);
}

TEST(ScreenStreamTest, TheFourthFailureEndsTheEpisode) {
  const base::Error boom = base::Error::New("boom");
  struct Case {
    const char* name;
    int openFailures;  // the first opens that fail
    int streamErrors;  // Next errors after that, one per open
    bool forGood;      // "secure capture failed for good" logged
    int streamLogs;    // "secure capture failed" lines
  };
  const Case cases[] = {
      {"four open failures", 4, 0, true, 0},
      {"four stream failures", 0, 4, false, 4},
      {"three open and one stream failure", 3, 1, false, 1},
      {"one stream and three open failures", 0, 1, true, 1},
  };
  for (const Case& c : cases) {
    StreamFixture f;
    int opens = 0;
    int opensFailing = c.openFailures;
    if (std::string(c.name) == "one stream and three open failures") opensFailing = -3;
    f.openErr = [&]() -> base::Error {
      ++opens;
      if (opensFailing > 0 && opens <= opensFailing) return boom;
      if (opensFailing < 0 && opens >= 2 && opens <= 4) return boom;
      return {};
    };
    for (int i = 0; i < c.streamErrors; ++i) f.cap.Push(Shot{.err = capture::ErrDeviceLost});
    f.cap.onEmpty = {};
    bool res = true;
    // The waits between attempts are on the fake clock.
    res = testing::RunDriven(f.clock, kInterval, [&] {
      return f.s.captureGranted(base::Context::Background(), kInterval);
    });
    EXPECT_FALSE(res) << c.name;
    EXPECT_EQ(f.run.finished, 1) << c.name;
    EXPECT_EQ(f.LogCount("secure capture failed for good"), c.forGood ? 1 : 0) << c.name;
    EXPECT_EQ(f.LogCount("secure capture failed"), c.streamLogs) << c.name;
    EXPECT_TRUE(f.run.left.empty()) << c.name;
  }
  // Three failures are tolerated.
  StreamFixture f;
  for (int i = 0; i < 3; ++i) f.cap.Push(Shot{.err = capture::ErrDeviceLost});
  f.cap.Push(Shot{});
  EXPECT_TRUE(f.s.captureGranted(base::Context::Background(), kInterval));
  EXPECT_EQ(f.run.finished, 0);
  EXPECT_EQ(f.Frames(f.sink.Take()).size(), 1u);
}

TEST(ScreenStreamTest, ADesktopSwitchLeavesUnlessStillOnTheSecureDesktop) {
  struct Case {
    bool atOpen;
    LeaveReason desktop;
    std::vector<LeaveReason> left;
  };
  const Case cases[] = {
      {true, LeaveReason::kNotWinlogon, {LeaveReason::kCaptureSwitch}},
      {true, LeaveReason::kDesktopUnreadable, {LeaveReason::kDesktopUnreadable}},
      {false, LeaveReason::kNotWinlogon, {LeaveReason::kCaptureSwitch}},
      {false, LeaveReason::kDesktopUnreadable, {LeaveReason::kDesktopUnreadable}},
  };
  for (const Case& c : cases) {
    StreamFixture f;
    f.run.desktop = c.desktop;
    if (c.atOpen) {
      f.openErr = [] { return base::Errorf("dup: %w", capture::ErrDesktopSwitched); };
    } else {
      f.cap.Push(Shot{.err = capture::ErrDesktopSwitched});
    }
    EXPECT_FALSE(f.s.captureGranted(base::Context::Background(), kInterval));
    EXPECT_EQ(f.run.left, c.left);
    EXPECT_EQ(f.run.finished, 0);
  }
  // Still on the secure desktop: counted as a failure and reopened.
  StreamFixture f;
  f.cap.Push(Shot{.err = capture::ErrDesktopSwitched});
  f.cap.Push(Shot{});
  EXPECT_TRUE(f.s.captureGranted(base::Context::Background(), kInterval));
  EXPECT_TRUE(f.run.left.empty());
  EXPECT_EQ(f.cap.opens, 2);
}

TEST(ScreenStreamTest, AFailedWriteStopsWithoutCounting) {
  StreamFixture f;
  f.cap.Push(Shot{});
  f.sink.failAfter = 2;  // Monitors and FrameBegin pass, the tile fails
  EXPECT_FALSE(f.s.captureGranted(base::Context::Background(), kInterval));
  EXPECT_EQ(f.run.finished, 0);
  EXPECT_EQ(f.cap.stops, 1);
  EXPECT_EQ(f.cap.pools.begin()->second->Available(), 2);
}

TEST(ScreenStreamTest, FramesArePacedToTheFrameRate) {
  StreamFixture f;
  f.cap.step = {};  // frames come at once; only the stream's own waits move the clock
  for (int i = 0; i < 21; ++i) f.cap.Push(Shot{});
  base::Duration elapsed{};
  EXPECT_TRUE(testing::RunDriven(
      f.clock, base::milliseconds(1),
      [&] { return f.s.captureGranted(base::Context::Background(), kInterval); }, &elapsed));
  EXPECT_EQ(f.Frames(f.sink.Take()).size(), 21u);
  // Each frame after the second waits out the rest of its interval.
  EXPECT_GE(elapsed, 19 * kInterval);
  EXPECT_LE(elapsed, 21 * kInterval);
}

TEST(ScreenStreamTest, ASteadyStreamAllocatesNothingAfterTheFirstFrame) {
  StreamFixture f;
  f.cap.SetMonitors({Mon(0, 0, 1920, 1080, true)});
  constexpr int kFrames = 30;
  for (int i = 0; i < kFrames; ++i) {
    Shot s{.dirty = {{0, 0, 1920, 64}, {100, 500, 900, 1080}}};
    if (i == 1) s.during = [] { g_allocations = 0, g_counting = true; };
    f.cap.Push(std::move(s));
  }
  f.cap.onEmpty = [&f] {
    g_counting = false;
    f.run.valid = false;
  };
  // The sink's decoding copies are not the stream's: count only the stream's thread while the
  // sink is made to keep nothing.
  struct Quiet final : Sink {
    int frames = 0;
    base::Error Write(std::span<const uint8_t> d) override {
      frames += d[4] == static_cast<uint8_t>(MsgType::kFrameEnd) ? 1 : 0;
      return {};
    }
  } quiet;
  Writer w(quiet);
  ScreenStream s(f.run, w, f.cap.Opener(), f.log, f.clock);
  // No pacing and no clock steps: the fake clock's own bookkeeping is not the stream's.
  f.cap.step = {};
  EXPECT_TRUE(s.captureGranted(base::Context::Background(), base::Duration::zero()));
  EXPECT_EQ(quiet.frames, kFrames);
  EXPECT_EQ(g_allocations, 0);
}

}  // namespace
}  // namespace kestrova::service
