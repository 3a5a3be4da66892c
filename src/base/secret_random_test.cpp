#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "base/random.h"
#include "base/secret.h"

namespace kestrova::base {
namespace {

using namespace std::chrono_literals;

TEST(SecretBytesTest, OwnsACopy) {
  std::vector<uint8_t> src = {1, 2, 3, 4};
  SecretBytes s(src);
  src[0] = 9;
  ASSERT_EQ(s.size(), 4u);
  EXPECT_FALSE(s.empty());
  EXPECT_EQ(s.data()[0], 1) << "constructed from a span, it copies";
  EXPECT_TRUE(std::ranges::equal(s.span(), std::vector<uint8_t>{1, 2, 3, 4}));

  SecretBytes zeros(3);
  EXPECT_TRUE(std::ranges::equal(zeros.span(), std::vector<uint8_t>{0, 0, 0}));
  EXPECT_TRUE(SecretBytes().empty());
  EXPECT_TRUE(SecretBytes(std::span<const uint8_t>()).empty());
}

TEST(SecretBytesTest, MoveAndClone) {
  SecretBytes a(std::vector<uint8_t>{7, 8});
  SecretBytes b = a.Clone();
  b.data()[0] = 0;
  EXPECT_EQ(a.data()[0], 7) << "a clone is independent";

  SecretBytes c = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
  EXPECT_EQ(a.data(), nullptr);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c.data()[1], 8);

  c = std::move(b);
  EXPECT_EQ(c.data()[0], 0);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  c.Clear();
  EXPECT_TRUE(c.empty());
}

TEST(RandomTest, BytesLookRandom) {
  EXPECT_TRUE(RandomBytes(0).empty());
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  // A buffer larger than one kernel request comes back filled throughout.
  std::vector<uint8_t> big(3 << 20, 0);
  RandomFill(big);
  for (size_t off = 0; off < big.size(); off += 1 << 16) {
    auto chunk = std::span(big).subspan(off, 64);
    EXPECT_FALSE(std::ranges::all_of(chunk, [](uint8_t x) { return x == 0; })) << off;
  }
}

TEST(RandomTest, FractionIsInUnitInterval) {
  double sum = 0, lo = 1, hi = 0;
  constexpr int kN = 20000;
  for (int i = 0; i < kN; ++i) {
    double f = RandomFraction();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
    sum += f;
    lo = std::min(lo, f);
    hi = std::max(hi, f);
  }
  EXPECT_NEAR(sum / kN, 0.5, 0.02);
  EXPECT_LT(lo, 0.01);
  EXPECT_GT(hi, 0.99);
}

TEST(RandomTest, JitterStaysInBounds) {
  struct Case {
    Duration d;
    double frac;
    Duration lo, hi;
  };
  const Case cases[] = {
      {10s, 0.2, 8s, 12s},
      {1ms, 0.5, 500us, 1500us},
      {3ns, 0.1, 3ns, 3ns},   // rounds back to d
      {10s, 0.0, 10s, 10s},   // no jitter
      {10s, -0.5, 10s, 10s},  // a negative fraction means none
      {10s, 3.0, 0s, 20s},    // clamped to [0, 2d]
      {-4s, 0.25, -5s, -3s},  // keeps the sign
      {hours(24 * 365), 0.1, hours(24 * 365) * 9 / 10, hours(24 * 365) * 11 / 10},
  };
  for (const Case& c : cases) {
    std::set<int64_t> seen;
    for (int i = 0; i < 2000; ++i) {
      Duration j = Jitter(c.d, c.frac);
      ASSERT_GE(j, c.lo) << c.d.count() << " " << c.frac;
      ASSERT_LE(j, c.hi) << c.d.count() << " " << c.frac;
      seen.insert(j.count());
    }
    if (c.lo != c.hi && c.hi - c.lo > 1000ns) {
      EXPECT_GT(seen.size(), 1000u) << "spread over the range";
      EXPECT_LT(*seen.begin(), (c.lo + (c.hi - c.lo) / 10).count());
      EXPECT_GT(*seen.rbegin(), (c.hi - (c.hi - c.lo) / 10).count());
    }
  }
}

}  // namespace
}  // namespace kestrova::base
