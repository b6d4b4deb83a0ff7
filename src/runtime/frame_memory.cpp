#include "runtime/frame_memory.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zentra::runtime {
namespace {

// Blocks of a keyframe's order of size, so the warmed pages sit where the
// frames' own blocks will be carved from.
constexpr std::size_t kWarmBlock = 512 * 1024;

}  // namespace

void keep_frame_memory() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapBlockLimit));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptHeap));
#endif
}

void warm_thread_heap(std::size_t bytes) {
  std::vector<std::unique_ptr<unsigned char[]>> blocks;
  for (std::size_t done = 0; done < bytes; done += kWarmBlock) {
    // Uninitialised on purpose: the explicit wipe below is the first touch,
    // and the compiler may not drop it.
    blocks.emplace_back(new unsigned char[kWarmBlock]);
    explicit_bzero(blocks.back().get(), kWarmBlock);
  }
}

}  // namespace zentra::runtime
