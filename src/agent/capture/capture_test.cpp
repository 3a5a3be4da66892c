#include "agent/capture/capture.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/format.h"

namespace kestrova::capture {
namespace {

TEST(CaptureTest, SentinelTexts) {
  EXPECT_EQ(ErrNoChange.Text(), "capture: no change");
  EXPECT_EQ(ErrDesktopSwitched.Text(), "capture: desktop switched");
  EXPECT_EQ(ErrDeviceLost.Text(), "capture: device lost");
  EXPECT_EQ(ErrUnavailable.Text(), "capture: unavailable");
}

Monitor Mon(std::string name, int x, int y, bool primary = false) {
  Monitor m;
  m.ID = "id-" + name;
  m.Name = std::move(name);
  m.X = x;
  m.Y = y;
  m.W = 1920;
  m.H = 1080;
  m.Primary = primary;
  return m;
}

std::vector<std::string> Names(const std::vector<Monitor>& list) {
  std::vector<std::string> out;
  for (const Monitor& m : list) out.push_back(m.Name);
  return out;
}

TEST(MonitorTest, SortMonitors) {
  std::vector<Monitor> list = {
      Mon("right", 1920, 0),       Mon("above", 0, -1080), Mon("main", 0, 0, true),
      Mon("left", -1920, 0),       Mon("b-twin", 3840, 0), Mon("a-twin", 3840, 0),
      Mon("left-low", -1920, 500),
  };
  list[4].ID = "first";  // same Y, X and name order decide; equal keys keep their order
  SortMonitors(list);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"main", "above", "left", "right", "a-twin",
                                                   "b-twin", "left-low"}));
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].Index, int(i));

  std::vector<Monitor> same = {Mon("x", 0, 0), Mon("x", 0, 0)};
  same[0].ID = "one";
  same[1].ID = "two";
  SortMonitors(same);
  EXPECT_EQ(same[0].ID, "one");  // stable
}

TEST(MonitorTest, SameLayout) {
  const std::vector<Monitor> base = {Mon("a", 0, 0, true), Mon("b", 1920, 0)};
  struct Case {
    const char* name;
    void (*change)(std::vector<Monitor>&);
    bool same;
  };
  const Case cases[] = {
      {"identical", [](std::vector<Monitor>&) {}, true},
      {"index and ID ignored",
       [](std::vector<Monitor>& l) {
         l[0].Index = 7;
         l[1].ID = "other";
       },
       true},
      {"X", [](std::vector<Monitor>& l) { l[1].X = 1921; }, false},
      {"Y", [](std::vector<Monitor>& l) { l[1].Y = -1; }, false},
      {"W", [](std::vector<Monitor>& l) { l[0].W = 1280; }, false},
      {"H", [](std::vector<Monitor>& l) { l[0].H = 720; }, false},
      {"Scale", [](std::vector<Monitor>& l) { l[0].Scale = 1.25; }, false},
      {"Primary", [](std::vector<Monitor>& l) { l[1].Primary = true; }, false},
      {"Name", [](std::vector<Monitor>& l) { l[1].Name = "c"; }, false},
      {"shorter", [](std::vector<Monitor>& l) { l.pop_back(); }, false},
      {"order", [](std::vector<Monitor>& l) { std::swap(l[0], l[1]); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Monitor> other = base;
    c.change(other);
    EXPECT_EQ(SameLayout(base, other), c.same);
    EXPECT_EQ(SameLayout(other, base), c.same);
  }
  EXPECT_TRUE(SameLayout({}, {}));
}

TEST(MonitorTest, Rect) {
  Monitor m = Mon("m", -1920, -200);
  EXPECT_EQ(m.Rect(), (Rect{-1920, -200, 0, 880}));
  m.W = -100;  // reversed extents come back canonical
  EXPECT_EQ(m.Rect(), (Rect{-2020, -200, -1920, 880}));
}

// A capturer that does nothing; it also offers a cursor sink, like the desktop backends.
class FakeCapturer : public Capturer, public CursorSource {
 public:
  base::Result<std::vector<Monitor>> Monitors() override { return std::vector<Monitor>{}; }
  base::Error Start(int) override { return base::Error(); }
  base::Result<FramePtr> Next(const base::Context&, base::Duration) override {
    return base::Fail(ErrNoChange);
  }
  base::Error Stop() override { return base::Error(); }
  void SetCursorSink(CursorSink sink) override { sink_ = std::move(sink); }

 private:
  CursorSink sink_;
};

Candidate Failing(std::string name, std::string why) {
  return Candidate{
      std::move(name),
      [why] { return base::Result<std::unique_ptr<Capturer>>(base::Fail(base::Error::New(why))); }};
}

TEST(OpenFirstTest, Errors) {
  struct Case {
    const char* name;
    std::vector<Candidate> candidates;
    std::string want;
  };
  const Case cases[] = {
      {"empty", {}, "no capture backends: capture: unavailable"},
      {"no openers", {Candidate{"dxgi", nullptr}}, "no capture backends: capture: unavailable"},
      {"two failing",
       {Failing("dxgi", "dxgi: no outputs"), Failing("gdi", "gdi: no desktop")},
       "all capture backends failed: backend dxgi: dxgi: no outputs\n"
       "backend gdi: gdi: no desktop\n"
       "capture: unavailable"},
      {"nil capturer and a throw",
       {Candidate{"null", [] { return base::Result<std::unique_ptr<Capturer>>(nullptr); }},
        Candidate{"nil", nullptr},
        Candidate{"boom",
                  []() -> base::Result<std::unique_ptr<Capturer>> {
                    throw std::runtime_error("driver crashed");
                  }}},
       "all capture backends failed: backend null: backend is nil\n"
       "backend boom: panic: driver crashed\n"
       "capture: unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = OpenFirst(c.candidates);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_TRUE(base::Is(got.error(), ErrUnavailable));
  }
}

TEST(OpenFirstTest, KeepsTheCausesMatchable) {
  const base::Error gdi_down = base::Error::New("gdi: down");
  auto got = OpenFirst(
      {Failing("dxgi", "x"), Candidate{"gdi", [&] {
                                         return base::Result<std::unique_ptr<Capturer>>(
                                             base::Fail(base::Errorf("wrapped: %w", gdi_down)));
                                       }}});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), gdi_down));
  EXPECT_FALSE(base::Is(got.error(), ErrDeviceLost));
}

TEST(OpenFirstTest, ReturnsTheFirstThatOpens) {
  int later_calls = 0;
  auto got = OpenFirst({
      Candidate{"none", nullptr},
      Failing("dxgi", "dxgi: unsupported"),
      Candidate{
          "gdi",
          [] { return base::Result<std::unique_ptr<Capturer>>(std::make_unique<FakeCapturer>()); }},
      Candidate{"later",
                [&] {
                  ++later_calls;
                  return base::Result<std::unique_ptr<Capturer>>(std::make_unique<FakeCapturer>());
                }},
  });
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->name, "gdi");
  ASSERT_NE(got->capturer, nullptr);
  EXPECT_EQ(later_calls, 0);
  // Optional abilities are found at run time.
  EXPECT_NE(dynamic_cast<CursorSource*>(got->capturer.get()), nullptr);
  EXPECT_EQ(dynamic_cast<CapabilityReporter*>(got->capturer.get()), nullptr);
  EXPECT_EQ(dynamic_cast<PointerPoller*>(got->capturer.get()), nullptr);
}

}  // namespace
}  // namespace kestrova::capture
