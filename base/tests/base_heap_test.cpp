#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "wisko_base/heap.hpp"

namespace {

TEST(HeapPolicy, MegabyteBlocksComeFromTheHeapAndStayThereWhenFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's";
#else
  wisko_base::keep_freed_heap_memory();
  constexpr std::size_t kBlock = 1 << 20, kBlocks = 32;
  const auto before = mallinfo2();
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(std::malloc(kBlock));
    ASSERT_NE(blocks.back(), nullptr);
    std::memset(blocks.back(), 1, kBlock);
  }
  const auto held = mallinfo2();
  for (void* b : blocks) std::free(b);
  const auto after = mallinfo2();
  // Glibc's default maps a block this size on its own and unmaps it when it is freed.
  EXPECT_EQ(held.hblkhd, before.hblkhd);
  EXPECT_GE(held.arena, before.arena + kBlock * kBlocks);
  // Freed at the heap's top, it is kept for the next allocations, not handed back.
  EXPECT_GE(after.arena, before.arena + kBlock * kBlocks);
  EXPECT_GE(after.fordblks, kBlock * kBlocks);
#endif
}

}  // namespace
