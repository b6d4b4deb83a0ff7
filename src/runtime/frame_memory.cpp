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

// Above any frame the host relays (a 4K keyframe stays well under it).
constexpr int kHeapBlockLimit = 8 * 1024 * 1024;
// How much freed heap may stay with the process before it goes back.
constexpr int kKeptHeap = 32 * 1024 * 1024;
// Blocks of a keyframe's order of size, so the warmed pages sit where the
// frames' own blocks will be carved from.
constexpr std::size_t kWarmBlock = 512 * 1024;

}  // namespace

void keep_frame_memory() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, kHeapBlockLimit);
  mallopt(M_TRIM_THRESHOLD, kKeptHeap);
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
