// Conversion and scaling run once per frame: after the first job has sized the macroblock grid,
// neither may allocate. This binary counts the allocations made on the calling thread.
#include <gtest/gtest.h>

#include <vector>

#include "agent/media/yuv/yuv.h"
#include "testing/alloc_counter.h"

KESTROVA_COUNT_ALLOCATIONS();

namespace kestrova::yuv {
namespace {

TEST(NoAlloc, ConvertAndScale) {
  g_counting = true;
  { std::vector<int> probe(3); }
  g_counting = false;
  ASSERT_EQ(g_allocations, 1);
  g_allocations = 0;

  auto conv = NewConverter(4);
  BGRA src = *NewBGRA(640, 480);
  BGRA half = *NewBGRA(320, 240);
  BGRA three = *NewBGRA(480, 360);
  auto dst = std::move(*NewI420(640, 480));
  const capture::Rect dirty[] = {{10, 10, 300, 200}, {600, 0, 640, 480}};
  // The first job sizes the grid for the largest destination.
  ASSERT_FALSE(conv->Convert(dst.get(), src, {}));

  g_counting = true;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(conv->Convert(dst.get(), src, {}));
    EXPECT_FALSE(conv->Convert(dst.get(), src, dirty));
    EXPECT_FALSE(conv->Scale(half, src, 0.5));
    EXPECT_FALSE(conv->ScaleDirty(three, src, 0.75, dirty));
    EXPECT_FALSE(conv->ScaleDirty(src, src, 1.0, dirty));
  }
  g_counting = false;
  EXPECT_EQ(g_allocations, 0);
}

}  // namespace
}  // namespace kestrova::yuv
