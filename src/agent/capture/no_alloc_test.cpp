// Steady-state capture must not allocate per frame: this binary counts the allocations made on
// the calling thread while a frame goes through a whole cycle.
#include <gtest/gtest.h>

#include <vector>

#include "agent/capture/compositor.h"
#include "agent/capture/frame.h"
#include "testing/alloc_counter.h"

KESTROVA_COUNT_ALLOCATIONS();

namespace kestrova::capture {
namespace {

TEST(NoAllocTest, FrameCycle) {
  // The counter itself works.
  g_counting = true;
  { std::vector<int> probe(3); }
  g_counting = false;
  ASSERT_EQ(g_allocations, 1);
  g_allocations = 0;

  auto pool = *NewPool(320, 200, 3, 0);
  auto shape = std::make_shared<CursorShape>();
  shape->ID = NextShapeID();
  shape->W = shape->H = 16;
  shape->Pix.assign(16 * 16 * 4, 200);
  shape->Invert.assign(16 * 16, 0);
  shape->Invert[7] = 1;
  std::vector<uint8_t> prev(320 * 200 * 4, 1), cur(320 * 200 * 4, 1);
  const Rect mon{0, 0, 320, 200};
  CursorCompositor painting;
  CursorCompositor separate;
  int reports = 0;
  separate.SetSink([&reports](const CursorState&, const Rect&) { ++reports; });

  for (int i = 0; i < 50; ++i) {
    cur[(i * 4099) % cur.size()] ^= 1;
    g_counting = true;
    {
      auto f = pool->Acquire(base::Context::Background());
      ASSERT_TRUE(f.has_value());
      Frame& frame = **f;
      for (int k = 0; k < 40; ++k) frame.AddDirty(Rect{k * 7, k * 5, k * 7 + 3, k * 5 + 2});
      DiffTiles(prev, cur, 320, 200, 320 * 4, frame);
      const CursorState state{true, 3 * i, 2 * i, shape};
      painting.Changed(state, mon);
      painting.Apply(frame, mon, state, i % 2 == 1);
      separate.Changed(state, mon);
      separate.Apply(frame, mon, state, true);
      FramePtr other = pool->TryAcquire();
      other.Release();
    }
    g_counting = false;
    EXPECT_EQ(g_allocations, 0) << "cycle " << i;
    g_allocations = 0;
  }
  EXPECT_EQ(reports, 50);
}

}  // namespace
}  // namespace kestrova::capture
