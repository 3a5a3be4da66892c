// Redaction runs once per frame: once its lists have grown to their working size, Apply may not
// allocate, whether the snapshot changed or not. This binary counts the allocations made on the
// calling thread.
#include <gtest/gtest.h>

#include <vector>

#include "agent/media/redact/redact.h"
#include "testing/alloc_counter.h"

KESTROVA_COUNT_ALLOCATIONS();

namespace kestrova::redact {
namespace {

TEST(NoAlloc, ApplySteadyState) {
  g_counting = true;
  { std::vector<int> probe(3); }
  g_counting = false;
  ASSERT_EQ(g_allocations, 1);
  g_allocations = 0;

  auto reg = NewRegistry();
  ASSERT_FALSE(reg->Set("panel", capture::Rect{100, 100, 400, 300}, kSourcePanel));
  ASSERT_FALSE(reg->Set("consent", capture::Rect{500, 100, 700, 300}, kSourceConsent));
  const Snapshot a = reg->Snapshot();
  ASSERT_FALSE(reg->Set("panel", capture::Rect{120, 100, 420, 300}, kSourcePanel));
  const Snapshot b = reg->Snapshot();

  std::vector<uint8_t> pix(4 * 800 * 600);
  const capture::Rect dirty[] = {{0, 0, 50, 50}, {60, 60, 70, 70}};
  const Frame frame{800, 600, 4 * 800, pix, dirty};
  const Monitor mon{0, 0, 800, 600};
  Redactor red;
  ASSERT_TRUE(red.Apply(frame, mon, a).has_value());
  ASSERT_TRUE(red.Apply(frame, mon, b).has_value());  // the lists reach their working size

  g_counting = true;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(red.Apply(frame, mon, reg->Snapshot()).has_value());
    EXPECT_TRUE(red.Apply(frame, mon, a).has_value());  // rectangles moved back
    EXPECT_TRUE(red.Apply(frame, mon, b).has_value());
  }
  g_counting = false;
  EXPECT_EQ(g_allocations, 0);
}

}  // namespace
}  // namespace kestrova::redact
