#include "agent/session/cursor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/session/cursor_internal.h"
#include "base/clock.h"
#include "base/task.h"
#include "kep/control.h"
#include "platform/png/png.h"
#include "testing/error_matchers.h"
#include "testing/test_clock.h"

namespace kestrova::session {
namespace {

using ::kestrova::testing::IsError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A shape whose pixel (x, y) is BGRA (x, y, x ^ y, 255), so sampled pixels can be told apart.
capture::CursorShapePtr Shape(int w, int h, int hotX = 0, int hotY = 0) {
  auto s = std::make_shared<capture::CursorShape>();
  s->ID = capture::NextShapeID();
  s->W = w;
  s->H = h;
  s->HotX = hotX;
  s->HotY = hotY;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      s->Pix.insert(s->Pix.end(), {static_cast<uint8_t>(x), static_cast<uint8_t>(y),
                                   static_cast<uint8_t>(x ^ y), 255});
    }
  }
  return s;
}

std::array<uint8_t, 4> At(const internal::RenderedShape& r, int x, int y) {
  const size_t i = (static_cast<size_t>(y) * r.w + x) * 4;
  return {r.rgba[i], r.rgba[i + 1], r.rgba[i + 2], r.rgba[i + 3]};
}

TEST(RenderShape, ScalesAndPlacesTheHotSpot) {
  struct Case {
    int w, h, hotX, hotY;
    int wantW, wantH, wantHotX, wantHotY, factor;
  };
  const Case cases[] = {
      {512, 300, 101, 51, 256, 150, 50, 25, 2},  // halved, hot spot truncated
      {257, 10, 3, 3, 128, 5, 1, 1, 2},          // one pixel over 256: factor 2
      {256, 256, 255, 255, 256, 256, 255, 255, 1},
      {1, 1, 0, 0, 1, 1, 0, 0, 1},
      {1, 1, 5, -3, 1, 1, 0, 0, 1},           // clamped into the image
      {10, 10, 20, 3, 10, 10, 9, 3, 1},       // clamped on one axis
      {1024, 4, 1023, 3, 256, 1, 255, 0, 4},  // the thin side keeps one pixel
      {600, 600, -8, 900, 200, 200, 0, 199, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " hot " << c.hotX << "," << c.hotY);
    auto s = Shape(c.w, c.h, c.hotX, c.hotY);
    auto r = internal::renderShape(*s);
    EXPECT_EQ(r.w, c.wantW);
    EXPECT_EQ(r.h, c.wantH);
    EXPECT_EQ(r.hotX, c.wantHotX);
    EXPECT_EQ(r.hotY, c.wantHotY);
    ASSERT_EQ(r.rgba.size(), static_cast<size_t>(r.w) * r.h * 4);
    // Nearest neighbour from the middle of each c×c block, blue and red swapped.
    for (auto [x, y] : {std::pair{0, 0}, {r.w - 1, r.h - 1}, {r.w / 2, r.h / 3}}) {
      const int sx = c.factor / 2 + c.factor * x;
      const int sy = c.factor / 2 + c.factor * y;
      EXPECT_EQ(At(r, x, y),
                (std::array<uint8_t, 4>{static_cast<uint8_t>(sx ^ sy), static_cast<uint8_t>(sy),
                                        static_cast<uint8_t>(sx), 255}))
          << "at " << x << "," << y;
    }
  }
}

TEST(RenderShape, InvertedLineBecomesBlackWithAWhiteHalo) {
  // 5×3, all transparent except a half-transparent red pixel beside the line at (3, 0); the
  // mask is the vertical line x = 2.
  capture::CursorShape s;
  s.W = 5;
  s.H = 3;
  s.Pix.assign(5 * 3 * 4, 0);
  const size_t red = (0 * 5 + 3) * 4;
  s.Pix[red + 2] = 200;
  s.Pix[red + 3] = 128;
  s.Invert.assign(5 * 3, 0);
  for (int y = 0; y < 3; ++y) s.Invert[y * 5 + 2] = 1;
  auto r = internal::renderShape(s);
  const std::array<uint8_t, 4> black{0, 0, 0, 255}, white{255, 255, 255, 255}, clear{0, 0, 0, 0};
  for (int y = 0; y < 3; ++y) {
    SCOPED_TRACE(y);
    EXPECT_EQ(At(r, 0, y), clear);
    EXPECT_EQ(At(r, 1, y), white);
    EXPECT_EQ(At(r, 2, y), black);
    EXPECT_EQ(At(r, 3, y), y == 0 ? (std::array<uint8_t, 4>{200, 0, 0, 128}) : white);
    EXPECT_EQ(At(r, 4, y), clear);
  }
}

// The arrow as drawn in its table: X black, '.' white, '-' clear.
std::vector<uint8_t> ArrowTable() {
  const char* rows[] = {"X----------", "XX---------", "X.X--------", "X..X-------", "X...X------",
                        "X....X-----", "X.....X----", "X......X---", "X.......X--", "X........X-",
                        "X.....XXXXX", "X..X..X----", "X.X-X..X---", "XX--X..X---", "X----X..X--",
                        "-----X..X--", "------XX---"};
  std::vector<uint8_t> out;
  for (const char* row : rows) {
    for (const char* c = row; *c != 0; ++c) {
      if (*c == 'X') out.insert(out.end(), {0, 0, 0, 255});
      if (*c == '.') out.insert(out.end(), {255, 255, 255, 255});
      if (*c == '-') out.insert(out.end(), {0, 0, 0, 0});
    }
  }
  return out;
}

void ExpectArrow(const kep::CtlCursorShape& m) {
  EXPECT_EQ(m.w, 11);
  EXPECT_EQ(m.h, 17);
  EXPECT_EQ(m.hot_x, 0);
  EXPECT_EQ(m.hot_y, 0);
  EXPECT_EQ(m.id, kep::CursorShapeID(m.png, 11, 17, 0, 0));
  auto img = png::DecodeRGBA(m.png);
  ASSERT_OK(img);
  EXPECT_EQ(img->w, 11);
  EXPECT_EQ(img->h, 17);
  EXPECT_EQ(img->rgba, ArrowTable());
}

TEST(EncodeShape, GivesAValidMessageWhosePNGHoldsTheRenderedImage) {
  auto s = Shape(40, 30, 7, 9);
  auto m = internal::encodeShape(s.get());
  ASSERT_OK(m);
  EXPECT_EQ(m->w, 40);
  EXPECT_EQ(m->h, 30);
  EXPECT_EQ(m->hot_x, 7);
  EXPECT_EQ(m->hot_y, 9);
  EXPECT_EQ(m->id, kep::CursorShapeID(m->png, 40, 30, 7, 9));
  EXPECT_OK(kep::MarshalControl(*m));
  auto img = png::DecodeRGBA(m->png);
  ASSERT_OK(img);
  EXPECT_EQ(img->rgba, internal::renderShape(*s).rgba);
}

TEST(EncodeShape, UnusableShapesFallBackToTheArrow) {
  // Noise does not compress: 256×256 opaque random pixels pass the PNG limit.
  auto noisy = std::make_shared<capture::CursorShape>(*Shape(256, 256));
  std::mt19937 rng(7);
  for (size_t i = 0; i < noisy->Pix.size(); ++i) {
    noisy->Pix[i] = i % 4 == 3 ? 255 : static_cast<uint8_t>(rng());
  }
  auto big = internal::encodeShape(noisy.get());
  ASSERT_FALSE(big.has_value());
  EXPECT_THAT(big.error().Text(),
              ::testing::MatchesRegex("session: cursor png is [0-9]+ bytes, limit 48000"));
  ExpectArrow(internal::shapeMessage(noisy.get()));

  capture::CursorShape badPix = *Shape(4, 4);
  badPix.Pix.pop_back();
  capture::CursorShape badMask = *Shape(4, 4);
  badMask.Invert.assign(15, 1);
  capture::CursorShape tooBig = *Shape(1, 1);
  tooBig.W = 1025;
  capture::CursorShape empty;
  const std::vector<const capture::CursorShape*> bad = {nullptr, &badPix, &badMask, &tooBig,
                                                        &empty};
  for (const capture::CursorShape* s : bad) {
    auto r = internal::encodeShape(s);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error(), IsError(ErrInvalidCursorShape));
    ExpectArrow(internal::shapeMessage(s));
  }
}

// Records what the pump sends; fails while told to.
class Recorder {
 public:
  CursorSend Send() {
    return [this](const base::Context&, const kep::ControlMessage& m) -> base::Error {
      std::lock_guard lock(mu_);
      thread_ = std::this_thread::get_id();
      if (fail_) return base::Error::New("channel down");
      if (auto* p = dynamic_cast<const kep::CtlCursorPos*>(&m)) {
        sent_.push_back("pos " + std::to_string(p->x) + "," + std::to_string(p->y) +
                        (p->visible ? "" : " hidden"));
      } else if (auto* s = dynamic_cast<const kep::CtlCursorShape*>(&m)) {
        sent_.push_back("shape " + std::to_string(s->w) + "x" + std::to_string(s->h));
      }
      cv_.notify_all();
      return base::Error();
    };
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  }
  // Waits (real time, bounded) until n messages were recorded.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return sent_.size() >= n; });
  }
  // The thread of the last send.
  std::thread::id Thread() {
    std::lock_guard lock(mu_);
    return thread_;
  }
  void SetFail(bool f) {
    std::lock_guard lock(mu_);
    fail_ = f;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fail_ = false;
  std::thread::id thread_;
  std::vector<std::string> sent_;
};

capture::CursorState Visible(int x, int y, capture::CursorShapePtr shape) {
  capture::CursorState cs;
  cs.Visible = true;
  cs.X = x;
  cs.Y = y;
  cs.Shape = std::move(shape);
  return cs;
}

const capture::Rect kMon{100, 50, 900, 650};  // 800×600 at (100, 50)

struct PumpFixture : ::testing::Test {
  base::FakeClock clock;
  Recorder rec;
  std::shared_ptr<redact::Registry> reg = redact::NewRegistry();
  std::atomic<bool> unavailable{false};

  std::unique_ptr<cursorPump> Make(capture::PointerFunc pointer = {}) {
    return std::make_unique<cursorPump>(cursorPump::Deps{
        .send = rec.Send(),
        .hidden = protectedArea([this] { return unavailable.load(); }, reg),
        .clock = &clock,
        .pointer = std::move(pointer),
    });
  }
  // A flush without waiting for the spacing of the previous one.
  void Flush(cursorPump& p) {
    clock.Advance(kCursorFlushGap);
    p.flush(base::Context::Background());
  }
};

TEST_F(PumpFixture, SendsTheShapeOnceThenOnlyChangedPositions) {
  auto p = Make();
  auto arrowish = Shape(8, 8);
  p->Observe(Visible(110, 60, arrowish), kMon);
  Flush(*p);
  EXPECT_THAT(rec.Take(), ElementsAre("shape 8x8", "pos 10,10"));
  Flush(*p);
  EXPECT_THAT(rec.Take(), IsEmpty());
  p->Observe(Visible(111, 60, arrowish), kMon);
  Flush(*p);
  EXPECT_THAT(rec.Take(), ElementsAre("pos 11,10"));
}

TEST_F(PumpFixture, NearAProtectedRectangleTheViewerGetsAnInvisiblePointerAndNoShape) {
  ASSERT_OK(reg->Set("prompt", capture::Rect{500, 300, 700, 400}, redact::kSourceConsent));
  auto p = Make();
  auto s = Shape(10, 10);  // hot spot (0, 0): the image spans x..x+10
  struct Case {
    int x, y;
    bool hidden;
  };
  // The image spans x..x+10 and y..y+10, grown by 16 on every side.
  for (Case c :
       {Case{475, 320, true}, Case{474, 320, false}, Case{715, 320, true}, Case{716, 320, false},
        Case{600, 275, true}, Case{600, 274, false}, Case{600, 350, true}}) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    auto q = Make();
    q->Observe(Visible(c.x, c.y, s), kMon);
    auto u = q->pending();
    if (c.hidden) {
      ASSERT_EQ(u.size(), 1u);
      EXPECT_FALSE(u[0].isShape);
      const auto& pos = std::get<kep::CtlCursorPos>(u[0].msg);
      EXPECT_EQ(pos.x, 0);
      EXPECT_EQ(pos.y, 0);
      EXPECT_FALSE(pos.visible);
    } else {
      ASSERT_EQ(u.size(), 2u);
      EXPECT_TRUE(u[0].isShape);
    }
  }
  // Once the prompt is gone, the same spot shows the pointer with its shape.
  p->Observe(Visible(600, 350, s), kMon);
  Flush(*p);
  EXPECT_THAT(rec.Take(), ElementsAre("pos 0,0 hidden"));
  EXPECT_TRUE(reg->Remove("prompt"));
  Flush(*p);
  EXPECT_THAT(rec.Take(), ElementsAre("shape 10x10", "pos 500,300"));
}

TEST_F(PumpFixture, LeavingAndReenteringTheMonitorSendsOnlyPositions) {
  auto p = Make();
  auto s = Shape(8, 8);
  p->Observe(Visible(150, 100, s), kMon);
  Flush(*p);
  EXPECT_THAT(rec.Take(), ElementsAre("shape 8x8", "pos 50,50"));
  p->Observe(Visible(900, 100, s), kMon);  // the right edge is outside
  Flush(*p);
  EXPECT_THAT(rec.Take(), ElementsAre("pos 0,0 hidden"));
  p->Observe(Visible(899, 649, s), kMon);
  Flush(*p);
  EXPECT_THAT(rec.Take(), ElementsAre("pos 799,599"));
}

TEST_F(PumpFixture, AShapeChangedWhileHiddenGoesBeforeThePosition) {
  auto p = Make();
  p->Observe(Visible(150, 100, Shape(8, 8)), kMon);
  Flush(*p);
  rec.Take();
  capture::CursorState hidden;
  hidden.Shape = Shape(9, 9);  // a new shape, reported while the pointer is hidden
  p->Observe(hidden, kMon);
  Flush(*p);
  EXPECT_THAT(rec.Take(), ElementsAre("pos 0,0 hidden"));
  p->Observe(Visible(150, 100, hidden.Shape), kMon);
  Flush(*p);
  EXPECT_THAT(rec.Take(), ElementsAre("shape 9x9", "pos 50,50"));
}

TEST_F(PumpFixture, AnEmptyMonitorHidesThePointerUntilTheCapturerReportsOneAgain) {
  auto p = Make();
  auto s = Shape(8, 8);
  p->Observe(Visible(150, 100, s), kMon);
  Flush(*p);
  rec.Take();
  p->Observe(Visible(150, 100, s), capture::Rect{});
  Flush(*p);
  EXPECT_THAT(rec.Take(), ElementsAre("pos 0,0 hidden"));
  p->Observe(Visible(150, 100, s), kMon);
  Flush(*p);
  EXPECT_THAT(rec.Take(), ElementsAre("pos 50,50"));
}

TEST_F(PumpFixture, ThePolledPointerWinsOverTheCapturersPosition) {
  capture::PointerReading reading{{300, 200}, true, true};
  auto p = Make([&] { return reading; });
  auto s = Shape(8, 8);
  EXPECT_TRUE(p->pollOnce());  // no monitor known yet: remembered, nothing published
  EXPECT_THAT(p->pending(), IsEmpty());
  p->Observe(Visible(150, 100, s), kMon);
  Flush(*p);
  EXPECT_THAT(rec.Take(), ElementsAre("shape 8x8", "pos 200,150"));
  EXPECT_FALSE(p->pollOnce());  // unchanged
  reading.pt = {301, 200};
  EXPECT_TRUE(p->pollOnce());
  Flush(*p);
  EXPECT_THAT(rec.Take(), ElementsAre("pos 201,150"));
  reading.visible = false;  // the system hides the pointer (typing, for example)
  EXPECT_TRUE(p->pollOnce());
  Flush(*p);
  EXPECT_THAT(rec.Take(), ElementsAre("pos 0,0 hidden"));
  // A failed poll is a change of its own but publishes nothing; the capturer's report then
  // counts as it stands.
  reading = {};
  EXPECT_FALSE(p->pollOnce());
  EXPECT_FALSE(p->pollOnce());
  p->Observe(Visible(160, 100, s), kMon);
  Flush(*p);
  EXPECT_THAT(rec.Take(), ElementsAre("pos 60,50"));
}

TEST_F(PumpFixture, AFailedSendIsRetriedWithNothingRecorded) {
  auto p = Make();
  p->Observe(Visible(150, 100, Shape(8, 8)), kMon);
  rec.SetFail(true);
  Flush(*p);
  EXPECT_THAT(rec.Take(), IsEmpty());
  EXPECT_EQ(p->pending().size(), 2u);
  rec.SetFail(false);
  Flush(*p);
  EXPECT_THAT(rec.Take(), ElementsAre("shape 8x8", "pos 50,50"));
}

TEST_F(PumpFixture, FlushesAreSpacedFromTheEndOfThePreviousOne) {
  auto p = Make();
  auto s = Shape(8, 8);
  p->Observe(Visible(150, 100, s), kMon);
  base::Duration took{};
  testing::RunDriven(
      clock, kCursorFlushGap,
      [&] {
        p->flush(base::Context::Background());  // the first flush never waits
        return 0;
      },
      &took);
  EXPECT_EQ(took, base::Duration::zero());
  rec.Take();
  const base::Duration gone = base::milliseconds(5);
  clock.Advance(gone);
  p->Observe(Visible(151, 100, s), kMon);
  testing::RunDriven(
      clock, kCursorFlushGap - gone,
      [&] {
        p->flush(base::Context::Background());
        return 0;
      },
      &took);
  EXPECT_EQ(took, kCursorFlushGap - gone);
  EXPECT_THAT(rec.Take(), ElementsAre("pos 51,50"));

  // A flush whose context ends while it waits sends nothing.
  p->Observe(Visible(152, 100, s), kMon);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  p->flush(ctx);
  EXPECT_THAT(rec.Take(), IsEmpty());
}

TEST_F(PumpFixture, PollsFastForTwoSecondsAfterAChangeAndSlowlyOtherwise) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const base::Duration start = clock.Monotonic();
  std::vector<base::Duration> at;
  int n = 0;
  bool closed = false;
  auto p = std::make_unique<cursorPump>(cursorPump::Deps{
      .send = rec.Send(),
      .clock = &clock,
      .pointer =
          [&] {
            at.push_back(clock.Monotonic() - start);
            ++n;
            if (n == 400) cancel();
            // Moves at polls 1..3 and again at poll 300.
            const int x = n <= 3 ? n : (n >= 300 ? 300 : 3);
            return capture::PointerReading{{x, 0}, true, true};
          },
      .pointerClose = [&] { closed = true; },
  });
  testing::RunDriven(clock, kCursorFastPoll, [&] {
    p->pollLoop(ctx);
    return 0;
  });
  EXPECT_TRUE(closed);
  ASSERT_EQ(at.size(), 400u);
  EXPECT_EQ(at[0], kCursorFastPoll);
  base::Duration changed{};
  int fast = 0, slow = 0;
  for (size_t i = 1; i < at.size(); ++i) {
    const int polled = static_cast<int>(i);  // the poll that ended at at[i - 1]
    if (polled <= 3 || polled == 300) changed = at[i - 1];
    const bool wantFast = at[i - 1] - changed <= kCursorFastWindow;
    EXPECT_EQ(at[i] - at[i - 1], wantFast ? kCursorFastPoll : kCursorSlowPoll) << "poll " << i;
    (wantFast ? fast : slow)++;
  }
  EXPECT_GT(slow, 0);
  EXPECT_GT(fast, 240);
}

// A capturer with only what setupCursor looks at.
class FakeCapturer : public capture::Capturer {
 public:
  base::Result<std::vector<capture::Monitor>> Monitors() override {
    return std::vector<capture::Monitor>{};
  }
  base::Error Start(int) override { return base::Error(); }
  base::Result<capture::FramePtr> Next(const base::Context&, base::Duration) override {
    return base::Fail(capture::ErrNoChange);
  }
  base::Error Stop() override { return base::Error(); }
};

class CursorCapturer : public FakeCapturer, public capture::CursorSource {
 public:
  void SetCursorSink(capture::CursorSink sink) override { sink_ = std::move(sink); }
  capture::CursorSink sink_;
};

class PollingCapturer : public CursorCapturer, public capture::PointerPoller {
 public:
  capture::PointerReading PollPointer() override { return {{7, 7}, true, true}; }
};

std::vector<kep::Feature> Features(std::initializer_list<const char*> names) {
  std::vector<kep::Feature> out;
  for (const char* n : names) out.emplace_back(n);
  return out;
}

TEST(SetupCursor, NeedsTheFeatureAndACapturerThatReportsCursors) {
  FakeCapturer plain;
  CursorCapturer reporting;
  auto sys = [] { return capture::PointerFunc([] { return capture::PointerReading{}; }); };

  auto f = Features({"video.h264", "cursor.v1", "chat.v1"});
  EXPECT_EQ(setupCursor({.features = &f, .capturer = &plain, .systemPointer = sys}), nullptr);
  EXPECT_EQ(f, Features({"video.h264", "chat.v1"}));

  f = Features({"video.h264"});
  EXPECT_EQ(setupCursor({.features = &f, .capturer = &reporting, .systemPointer = sys}), nullptr);
  EXPECT_EQ(f, Features({"video.h264"}));

  f = Features({"video.h264", "cursor.v1"});
  EXPECT_NE(setupCursor({.features = &f, .capturer = &reporting, .systemPointer = sys}), nullptr);
  EXPECT_EQ(f, Features({"video.h264", "cursor.v1"}));
}

TEST(SetupCursor, ThePointerComesFromTheConfigurationTheCapturerOrTheSystem) {
  CursorCapturer reporting;
  PollingCapturer polling;
  Recorder rec;
  auto fromSystem = [] {
    return capture::PointerFunc([] { return capture::PointerReading{{1, 1}, true, true}; });
  };
  auto fromConfig = [] { return capture::PointerReading{{2, 2}, true, true}; };
  struct Case {
    capture::Capturer* capturer;
    capture::PointerFunc config;
    int want;
  };
  for (const Case& c :
       {Case{&polling, fromConfig, 2}, Case{&polling, {}, 7}, Case{&reporting, {}, 1}}) {
    auto f = Features({"cursor.v1"});
    auto p = setupCursor({.features = &f,
                          .capturer = c.capturer,
                          .configPointer = c.config,
                          .send = rec.Send(),
                          .systemPointer = fromSystem});
    ASSERT_NE(p, nullptr);
    p->Observe(Visible(0, 0, Shape(4, 4)), capture::Rect{0, 0, 100, 100});
    EXPECT_TRUE(p->pollOnce());
    p->flush(base::Context::Background());
    EXPECT_THAT(rec.Take(), ElementsAre("shape 4x4", "pos " + std::to_string(c.want) + "," +
                                                         std::to_string(c.want)));
  }
}

TEST(StartCursor, NothingBeforeTheHelloAndTheLatestStateAfter) {
  base::FakeClock clock;
  Recorder rec;
  auto f = Features({"cursor.v1"});
  CursorCapturer cap;
  std::atomic<bool> unavailable{false};
  auto reg = redact::NewRegistry();
  auto p = setupCursor({.features = &f,
                        .capturer = &cap,
                        .configPointer = [] { return capture::PointerReading{}; },
                        .send = rec.Send(),
                        .hidden = protectedArea([&] { return unavailable.load(); }, reg),
                        .clock = &clock});
  ASSERT_NE(p, nullptr);
  p->Observe(Visible(10, 10, Shape(4, 4)), kMon);
  p->Observe(Visible(150, 100, Shape(5, 5)), kMon);
  clock.Advance(base::seconds(1));
  EXPECT_THAT(rec.Take(), IsEmpty());

  base::TaskGroup tasks;
  int separated = 0;
  startCursor(
      p.get(), tasks, [] { return true; }, [&] { ++separated; });
  // The observations' nudge is still owed: the latest state goes out at once.
  ASSERT_TRUE(rec.WaitFor(2));
  EXPECT_THAT(rec.Take(), ElementsAre("shape 5x5", "pos 50,50"));
  EXPECT_EQ(separated, 1);

  // A protected window appearing under the pointer nudges nothing: the tick hides it. Each
  // step waits until the send task is idle again, its last flush recorded.
  const std::thread::id sender = rec.Thread();
  ASSERT_OK(reg->Set("panel", capture::Rect{140, 90, 160, 110}, redact::kSourcePanel));
  ASSERT_TRUE(clock.WaitForPendingFrom(sender, 1));
  EXPECT_THAT(rec.Take(), IsEmpty());
  clock.Advance(kCursorTick);
  ASSERT_TRUE(rec.WaitFor(1));
  EXPECT_THAT(rec.Take(), ElementsAre("pos 0,0 hidden"));
  EXPECT_TRUE(reg->Remove("panel"));
  ASSERT_TRUE(clock.WaitForPendingFrom(sender, 1));
  clock.Advance(kCursorTick);
  ASSERT_TRUE(rec.WaitFor(1));
  EXPECT_THAT(rec.Take(), ElementsAre("pos 50,50"));
  ASSERT_TRUE(clock.WaitForPendingFrom(sender, 1));

  // The secure desktop: the screen hook's nudge hides the pointer without waiting for the
  // next tick; only the flush spacing (the last flush has just ended) is waited out.
  unavailable = true;
  p->Wake();
  base::Duration waited{};
  while (!rec.WaitFor(1, std::chrono::milliseconds(20))) {
    ASSERT_LT(waited, kCursorTick - kCursorFlushGap) << "hidden only by the tick";
    clock.Advance(kCursorFlushGap);
    waited += kCursorFlushGap;
  }
  EXPECT_THAT(rec.Take(), ElementsAre("pos 0,0 hidden"));

  tasks.Cancel();
  EXPECT_OK(tasks.Wait());
}

TEST(StartCursor, WithoutTheNegotiatedFeatureThePointerStaysInTheVideo) {
  base::FakeClock clock;
  Recorder rec;
  auto p = std::make_unique<cursorPump>(cursorPump::Deps{.send = rec.Send(), .clock = &clock});
  p->Observe(Visible(150, 100, Shape(5, 5)), kMon);
  base::TaskGroup tasks;
  bool separated = false;
  startCursor(
      p.get(), tasks, [] { return false; }, [&] { separated = true; });
  EXPECT_OK(tasks.Wait());  // the task ended at once
  EXPECT_FALSE(separated);
  EXPECT_EQ(clock.Pending(), 0u);
  EXPECT_THAT(rec.Take(), IsEmpty());
  startCursor(
      nullptr, tasks, [] { return true; }, [&] { separated = true; });
  EXPECT_OK(tasks.Wait());
  EXPECT_FALSE(separated);
}

TEST(ControlCursorSend, FailsBeforeTheHandlerExists) {
  auto send = controlCursorSend([] { return static_cast<control::Handler*>(nullptr); });
  kep::CtlCursorPos m;
  EXPECT_THAT(send(base::Context::Background(), m), IsError(ErrNoControlHandler));
}

}  // namespace
}  // namespace kestrova::session
