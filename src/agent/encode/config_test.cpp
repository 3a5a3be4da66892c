#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "agent/encode/encode.h"
#include "base/format.h"

namespace kestrova::encode {
namespace {

EncoderConfig Good() {
  EncoderConfig c;
  c.Width = 1920;
  c.Height = 1080;
  c.BitrateBps = 4'000'000;
  return c;
}

TEST(Normalize, CompletesDefaultsAndClampsBitrate) {
  EncoderConfig in = Good();
  in.BitrateBps = 50'000'000;
  auto out = in.Normalize();
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->MaxFPS, 30);
  EXPECT_EQ(out->Preset, "balanced");
  EXPECT_EQ(out->BitrateBps, 8'000'000);
  // The caller's value is untouched.
  EXPECT_EQ(in.MaxFPS, 0);
  EXPECT_EQ(in.Preset, "");

  in.BitrateBps = 1;
  EXPECT_EQ(in.Normalize()->BitrateBps, 10'000);
}

TEST(Normalize, RefusalsInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::function<void(EncoderConfig&)> edit;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"odd width", [](auto& c) { c.Width = 1921; },
       "encode: invalid configuration: size 1921x1080 must be positive, even and at most 16384"},
      {"zero width", [](auto& c) { c.Width = 0; },
       "encode: invalid configuration: size 0x1080 must be positive, even and at most 16384"},
      {"too wide", [](auto& c) { c.Width = 16386; },
       "encode: invalid configuration: size 16386x1080 must be positive, even and at most 16384"},
      {"largest size", [](auto& c) { c.Width = c.Height = 16384; }, ""},
      {"half a frame per second", [](auto& c) { c.MaxFPS = 0.5; },
       "encode: invalid configuration: fps 0.5 out of range 1..120"},
      {"120 fps", [](auto& c) { c.MaxFPS = 120; }, ""},
      {"120.5 fps", [](auto& c) { c.MaxFPS = 120.5; },
       "encode: invalid configuration: fps 120.5 out of range 1..120"},
      {"NaN fps", [nan](auto& c) { c.MaxFPS = nan; },
       "encode: invalid configuration: fps NaN out of range 1..120"},
      {"unknown preset", [](auto& c) { c.Preset = "turbo"; },
       "encode: invalid configuration: unknown preset \"turbo\""},
      {"zero bitrate", [](auto& c) { c.BitrateBps = 0; },
       "encode: invalid configuration: bitrate 0 must be positive"},
      {"negative bitrate", [](auto& c) { c.BitrateBps = -5; },
       "encode: invalid configuration: bitrate -5 must be positive"},
      {"min QP above preset", [](auto& c) { c.MinQP = 39; },
       "encode: invalid configuration: min QP 39 out of range 0..38 of preset balanced"},
      {"min QP at preset max", [](auto& c) { c.MinQP = 38; }, ""},
      {"negative min QP", [](auto& c) { c.MinQP = -1; },
       "encode: invalid configuration: min QP -1 out of range 0..38 of preset balanced"},
      {"content 2", [](auto& c) { c.Content = static_cast<Content>(2); },
       "encode: invalid configuration: content 2"},
      {"level 41", [](auto& c) { c.Level = 41; },
       "encode: invalid configuration: unknown H.264 level 41"},
      {"level 30", [](auto& c) { c.Level = 30; },
       "encode: invalid configuration: unknown H.264 level 30"},
      {"level 42", [](auto& c) { c.Level = 42; }, ""},
      // Several faults: only the first in check order is reported.
      {"size before everything",
       [](auto& c) {
         c.Width = 3;
         c.MaxFPS = 500;
         c.Preset = "x";
         c.Level = 7;
       },
       "encode: invalid configuration: size 3x1080 must be positive, even and at most 16384"},
      {"fps before preset",
       [](auto& c) {
         c.MaxFPS = 500;
         c.Preset = "x";
       },
       "encode: invalid configuration: fps 500 out of range 1..120"},
      {"preset before bitrate",
       [](auto& c) {
         c.Preset = "x";
         c.BitrateBps = 0;
       },
       "encode: invalid configuration: unknown preset \"x\""},
      {"bitrate before min QP",
       [](auto& c) {
         c.BitrateBps = 0;
         c.MinQP = 99;
       },
       "encode: invalid configuration: bitrate 0 must be positive"},
      {"min QP before content",
       [](auto& c) {
         c.MinQP = 99;
         c.Content = static_cast<Content>(9);
       },
       "encode: invalid configuration: min QP 99 out of range 0..38 of preset balanced"},
      {"content before level",
       [](auto& c) {
         c.Content = static_cast<Content>(9);
         c.Level = 7;
       },
       "encode: invalid configuration: content 9"},
  };
  for (const auto& c : cases) {
    EncoderConfig cfg = Good();
    c.edit(cfg);
    auto out = cfg.Normalize();
    if (c.want.empty()) {
      EXPECT_TRUE(out) << c.name << ": " << out.error().Text();
      continue;
    }
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().Text(), c.want) << c.name;
    EXPECT_TRUE(base::Is(out.error(), ErrInvalidConfig)) << c.name;
  }
}

TEST(Presets, TableBoundsAndClamps) {
  EXPECT_EQ(ParamsFor("speed")->CeilingBps, 2'000'000);
  EXPECT_EQ(ParamsFor("quality")->MinQP, 16);
  EXPECT_FALSE(ParamsFor("Balanced"));

  EncoderConfig c = Good();
  c.Preset = "balanced";
  EXPECT_EQ(c.QPBounds(), (std::pair<int64_t, int64_t>{20, 38}));
  c.MinQP = 16;
  EXPECT_EQ(c.QPBounds(), (std::pair<int64_t, int64_t>{16, 38}));
  c.MinQP = 50;
  EXPECT_EQ(c.QPBounds(), (std::pair<int64_t, int64_t>{38, 38}));
  c.Preset = "nope";
  EXPECT_EQ(c.QPBounds(), (std::pair<int64_t, int64_t>{0, 0}));

  EXPECT_EQ(ClampFPS(0), 1);
  EXPECT_EQ(ClampFPS(std::numeric_limits<double>::quiet_NaN()), 30);
  EXPECT_EQ(ClampFPS(500), 120);
  EXPECT_EQ(ClampFPS(29.97), 29.97);
  EXPECT_EQ(ClampBitrate(1, 2'000'000), 10'000);
  EXPECT_EQ(ClampBitrate(50'000'000, 2'000'000), 2'000'000);

  EXPECT_EQ(String(ContentScreen), "screen");
  EXPECT_EQ(String(ContentVideo), "video");
  EXPECT_EQ(String(static_cast<Content>(7)), "content(7)");
}

TEST(LevelFor, Table) {
  struct Case {
    int64_t w, h;
    double fps;
    int64_t level;  // 0: fails
  };
  const std::vector<Case> cases = {
      {1280, 720, 30, 31},  // exactly 3,600 macroblocks and 108,000 per second
      {1280, 720, 30.01, 40}, {1280, 736, 30, 40},  // just past either limit
      {1920, 1080, 30, 40},   {1920, 1080, 60, 42}, {2560, 1440, 30, 50},
      {3840, 2160, 30, 51},   {3840, 2160, 60, 52}, {2, 2, 1, 31},
  };
  for (const auto& c : cases) {
    auto r = LevelFor(c.w, c.h, c.fps);
    ASSERT_TRUE(r) << c.w << "x" << c.h << "@" << c.fps << ": " << r.error().Text();
    EXPECT_EQ(r->Level, c.level) << c.w << "x" << c.h << "@" << c.fps;
  }
  auto l31 = LevelFor(1280, 720, 30);
  EXPECT_EQ(l31->MaxFS, 3'600);
  EXPECT_EQ(l31->MaxMBPS, 108'000);

  auto big = LevelFor(4096, 2304, 60);
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::Is(big.error(), ErrUnsupported));
  EXPECT_EQ(big.error().Text(),
            "encode: unsupported by this encoder: 4096x2304@60 exceeds H.264 level 5.2");

  struct Bad {
    int64_t w, h;
    double fps;
  };
  for (const Bad& b : std::vector<Bad>{{1920, 1080, 0},
                                       {0, 1080, 30},
                                       {16400, 16, 30},
                                       {16, 16, 121},
                                       {16, 16, std::nan("")}}) {
    auto r = LevelFor(b.w, b.h, b.fps);
    ASSERT_FALSE(r) << b.w << "x" << b.h << "@" << b.fps;
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidConfig));
  }
  EXPECT_EQ(LevelFor(1920, 1080, 0).error().Text(),
            "encode: invalid configuration: picture 1920x1080@0");
}

TEST(SoftwareFits, Bounds) {
  struct Case {
    int64_t w, h;
    bool fits;
  };
  for (const Case& c : std::vector<Case>{{2560, 1440, true},
                                         {4096, 900, true},
                                         {1, 1, true},
                                         {2562, 1440, false},
                                         {4098, 16, false},
                                         {16, 4098, false},
                                         {0, 16, false},
                                         {4096, 901, false}}) {
    EXPECT_EQ(SoftwareFits(c.w, c.h), c.fits) << c.w << "x" << c.h;
  }
}

TEST(CheckFrame, SizeAndValidation) {
  auto pic = yuv::NewI420(1280, 720);
  ASSERT_TRUE(pic);
  EXPECT_FALSE(CheckFrame(pic->get(), 1280, 720));

  base::Error wrongSize = CheckFrame(pic->get(), 1920, 1080);
  EXPECT_EQ(wrongSize.Text(),
            "encode: invalid frame: frame 1280x720 does not match encoder 1920x1080 (call "
            "Reconfigure)");
  EXPECT_EQ(Classify(wrongSize), ClassCaller);

  base::Error nil = CheckFrame(nullptr, 2, 2);
  EXPECT_TRUE(base::Is(nil, ErrInvalidFrame));
  EXPECT_TRUE(base::Is(nil, yuv::ErrInvalidFrame));
  EXPECT_EQ(nil.Text(), "encode: invalid frame: yuv: invalid frame: nil I420");

  (*pic)->Y = (*pic)->Y.first(100);
  base::Error small = CheckFrame(pic->get(), 1280, 720);
  EXPECT_TRUE(base::Is(small, ErrInvalidFrame));
  EXPECT_TRUE(base::Is(small, yuv::ErrInvalidFrame));
}

TEST(Classify, ThroughWrapsAndJoins) {
  const base::Error other = base::Error::New("disk on fire");
  struct Case {
    std::string name;
    base::Error err;
    Class want;
  };
  const std::vector<Case> cases = {
      {"none", base::Error(), ClassFallback},
      {"unrelated", other, ClassFallback},
      {"unsupported", base::Errorf("x: %w", ErrUnsupported), ClassUnsupported},
      {"closed bare", ErrClosed, ClassCaller},
      {"invalid frame deep", base::Errorf("a: %w", base::Errorf("b: %w", ErrInvalidFrame)),
       ClassCaller},
      {"caller beats unsupported", base::Errorf("%w: %w", ErrUnsupported, ErrInvalidConfig),
       ClassCaller},
      {"unsupported in a join",
       base::Errorf("open: %w", base::Join({other, base::Errorf("b: %w", ErrUnsupported)})),
       ClassUnsupported},
      {"closed in a join", base::Join({base::Errorf("q: %w", ErrUnsupported), ErrClosed}),
       ClassCaller},
      {"no encoder alone", ErrNoEncoder, ClassFallback},
  };
  for (const auto& c : cases) EXPECT_EQ(Classify(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace kestrova::encode
