#include "runtime/frame_memory.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <memory>
#include <vector>

namespace zentra::runtime {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif

// A keyframe of the benchmark's size, and a block that is more than the
// heap serves.
constexpr std::size_t kKeyframe = 300 * 1024;
constexpr std::size_t kLargeBlock = kHeapBlockLimit + 1;
// Blocks that together are well past what an arena's top keeps.
constexpr std::size_t kBurstBlock = 1024 * 1024;
constexpr std::size_t kBurstBlocks = 3 * kKeptHeap / kBurstBlock;

std::unique_ptr<unsigned char[]> touched_block(std::size_t size) {
  std::unique_ptr<unsigned char[]> block(new unsigned char[size]);
  std::memset(block.get(), 1, size);
  return block;
}

class FrameMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
    keep_frame_memory();
    // Whatever earlier tests left free goes back, so that no free block is
    // there to serve the allocations below: each must grow the heap or map.
    malloc_trim(0);
  }
};

// Keyframe-sized buffers come from the (warm) heap; anything larger is mapped
// for itself, and freeing it gives it back at once.
TEST_F(FrameMemory, OnlyBlocksAboveTheHeapLimitAreMappedAndTheyGoBackWhenFreed) {
  ASSERT_LT(mallinfo2().fordblks, kLargeBlock) << "free heap could serve the large block";
  const std::size_t mapped_before = mallinfo2().hblkhd;
  {
    auto keyframe = touched_block(kKeyframe);
    EXPECT_EQ(mallinfo2().hblkhd, mapped_before);
  }
  auto large = touched_block(kLargeBlock);
  EXPECT_GE(mallinfo2().hblkhd, mapped_before + kLargeBlock);
  large.reset();
  EXPECT_EQ(mallinfo2().hblkhd, mapped_before);
}

// A burst of heap blocks freed again leaves at most the kept amount behind in
// the heap, not the whole burst.
TEST_F(FrameMemory, AFreedBurstLeavesAtMostTheKeptHeap) {
  const std::size_t heap_before = mallinfo2().arena;
  std::vector<std::unique_ptr<unsigned char[]>> burst;
  for (std::size_t i = 0; i < kBurstBlocks; ++i)
    burst.push_back(touched_block(kBurstBlock));
  EXPECT_GE(mallinfo2().arena, heap_before + kBurstBlocks * kBurstBlock);
  burst.clear();
  EXPECT_LE(mallinfo2().arena, heap_before + kKeptHeap);
}

}  // namespace
}  // namespace zentra::runtime
