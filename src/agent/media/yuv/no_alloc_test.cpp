// Conversion and scaling run once per frame: after the first job has sized the macroblock grid,
// neither may allocate. This binary counts the allocations made on the calling thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "agent/media/yuv/yuv.h"

namespace {
thread_local bool g_counting = false;
thread_local int g_allocations = 0;

void* Allocate(std::size_t n) {
  if (g_counting) ++g_allocations;
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* AllocateNoThrow(std::size_t n) noexcept {
  if (g_counting) ++g_allocations;
  return std::malloc(n == 0 ? 1 : n);
}
}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return AllocateNoThrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return AllocateNoThrow(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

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
