#include "platform/heap/heap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace kestrova::heap {
namespace {

int64_t residentAnonKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::atoll(line.c_str() + 8);
  }
  return -1;
}

// Blocks below the mapping threshold come from the heap. The last one stays allocated, so the
// freed ones lie below it, where freeing alone never hands their pages back.
TEST(Heap, FreedBlocksInsideTheHeapLeaveTheResidentSet) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks in its own quarantine";
#endif
  constexpr size_t kBlock = 64 * 1024, kBlocks = 512;  // 32 MiB
  std::vector<void*> blocks;
  for (size_t i = 0; i < kBlocks; ++i) {
    void* p = std::malloc(kBlock);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5A, kBlock);
    blocks.push_back(p);
  }
  for (size_t i = 0; i + 1 < blocks.size(); ++i) std::free(blocks[i]);
  const int64_t held = residentAnonKiB();
  ReturnFreePages();
  const int64_t after = residentAnonKiB();
  std::free(blocks.back());
  ASSERT_GT(held, 0);
  EXPECT_GT(held - after, 16 * 1024) << "held " << held << " KiB, after " << after << " KiB";
}

}  // namespace
}  // namespace kestrova::heap
