#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <set>

#include "agent/audio/wasapi/pcm_internal.h"
#include "agent/audio/wasapi/wasapi.h"
#include "base/error.h"
#include "testing/error_matchers.h"

namespace kestrova::wasapi::internal {
namespace {

std::vector<uint8_t> S16(const std::vector<int16_t>& values) {
  std::vector<uint8_t> b(values.size() * 2);
  std::memcpy(b.data(), values.data(), b.size());
  return b;
}

int16_t Ref(double s16) { return Clip(s16 / 32768.0); }

TEST(SrcFormat, AcceptsOnlyWhatCanBeConverted) {
  struct Case {
    SrcFormat f;
    bool ok;
  } cases[] = {
      {{2, 48000, 16, false}, true},   {{1, 8000, 24, false}, true},
      {{8, 384000, 32, false}, true},  {{6, 48000, 32, true}, true},
      {{9, 48000, 16, false}, false},  {{0, 48000, 16, false}, false},
      {{2, 48000, 8, false}, false},   {{2, 7999, 16, false}, false},
      {{2, 384001, 16, false}, false}, {{2, 48000, 16, true}, false},
      {{2, 48000, 64, true}, false},
  };
  for (const Case& c : cases) {
    base::Error err = c.f.Valid();
    EXPECT_EQ(!err, c.ok) << c.f.channels << "ch " << c.f.rate << " " << c.f.bits;
    if (err) {
      EXPECT_THAT(err, testing::IsError(ErrUnsupportedFormat));
    }
  }
}

TEST(Convert, SampleFormatsAndClipping) {
  struct Case {
    SrcFormat f;
    std::vector<uint8_t> bytes;  // one frame
    int16_t left, right;
  } cases[] = {
      // 16-bit full scale loses its last step, and -1 becomes 0 (kept as peers expect).
      {{2, 48000, 16, false}, S16({32767, -1}), 32766, 0},
      {{2, 48000, 16, false}, S16({-32768, 16384}), -32768, 16383},
      {{2, 48000, 24, false}, {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F}, -32768, 32766},
      {{1, 48000, 16, false}, S16({1000}), Ref(1000), Ref(1000)},
      {{2, 48000, 32, false}, {0, 0, 0, 0x80, 0, 0, 0, 0x40}, -32768, 16383},
  };
  for (const Case& c : cases) {
    Resampler r(c.f);
    std::vector<int16_t> out;
    r.Convert(out, c.bytes);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], c.left);
    EXPECT_EQ(out[1], c.right);
  }
  // Floats are clamped only at the end; six channels use the first two.
  float six[6] = {1.5f, -2.0f, 0.25f, 0.25f, 0.25f, 0.25f};
  std::vector<uint8_t> b(sizeof six);
  std::memcpy(b.data(), six, sizeof six);
  Resampler r({6, 48000, 32, true});
  std::vector<int16_t> out;
  r.Convert(out, b);
  EXPECT_EQ(out, (std::vector<int16_t>{32767, -32768}));
}

TEST(Convert, WholeFramesOnlyAt48k) {
  Resampler r({2, 48000, 16, false});
  std::vector<int16_t> out;
  r.Convert(out, S16({5, 6}));
  EXPECT_EQ(out.size(), 2u);
  std::vector<uint8_t> three = {1, 2, 3};
  r.Convert(out, three);
  EXPECT_EQ(out.size(), 2u);
}

TEST(Convert, Upsamples24kAcrossPackets) {
  Resampler r({2, 24000, 16, false});
  auto packet = [](int base) {
    std::vector<int16_t> v;
    for (int k = 0; k < 240; ++k) {
      v.push_back(int16_t(base + 100 * k));
      v.push_back(int16_t(-(base + 100 * k)));
    }
    return S16(v);
  };
  std::vector<int16_t> out;
  r.Convert(out, packet(0));
  ASSERT_EQ(out.size(), 960u);  // 480 pairs
  EXPECT_EQ(r.pos(), 0.0);
  // x0, x0, x0, (x0+x1)/2, x1, (x1+x2)/2, x2, ...
  std::vector<double> want = {0, 0, 0, 50, 100, 150, 200, 250, 300};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(out[2 * i], Ref(want[i])) << i;
    EXPECT_EQ(out[2 * i + 1], Ref(-want[i])) << i;
  }
  // The next packet continues from the last frame (23900) towards its first (30000).
  out.clear();
  r.Convert(out, packet(30000));
  ASSERT_EQ(out.size(), 960u);
  EXPECT_EQ(out[0], Ref(23900));
  EXPECT_EQ(out[2], Ref((23900 + 30000) / 2.0));
  EXPECT_EQ(out[4], Ref(30000));
}

TEST(Convert, Downsamples44kWithCarriedPosition) {
  Resampler r({2, 44100, 16, false});
  std::vector<uint8_t> packet(441 * 4, 0);
  size_t total = 0;
  std::set<size_t> sizes;
  for (int i = 0; i < 100; ++i) {  // one second
    std::vector<int16_t> out;
    r.Convert(out, packet);
    sizes.insert(out.size() / 2);
    total += out.size() / 2;
  }
  EXPECT_EQ(sizes, (std::set<size_t>{480, 481}));
  EXPECT_NEAR(double(total), 48000.0, 1.0);
}

TEST(PcmRing, OverflowDropsTheOldestInPairs) {
  PcmRing ring(19200);
  std::vector<int16_t> v(19204);
  std::iota(v.begin(), v.end(), 0);
  ring.Push(v);
  EXPECT_EQ(ring.Frames(), 9600u);
  std::vector<int16_t> out(19200);
  EXPECT_EQ(ring.Pop(out), 19200u);
  EXPECT_EQ(out.front(), 4);
  EXPECT_EQ(out.back(), 19203);

  PcmRing two(6);  // overflow across pushes
  two.Push(std::vector<int16_t>{0, 1, 2, 3});
  two.Push(std::vector<int16_t>{4, 5, 6, 7});
  std::vector<int16_t> got(8, -1);
  EXPECT_EQ(two.Pop(got), 6u);
  EXPECT_EQ(got[0], 2);

  PcmRing small(100);
  small.Push(std::vector<int16_t>{1, 2, 3, 4, 5, 6, 7});
  std::vector<int16_t> frame(1920, -9);
  EXPECT_EQ(small.Pop(frame), 6u);
  EXPECT_EQ(frame[5], 6);
  EXPECT_EQ(frame[6], -9);        // the rest is untouched
  EXPECT_EQ(small.Frames(), 0u);  // one value left, no whole frame
}

}  // namespace
}  // namespace kestrova::wasapi::internal
