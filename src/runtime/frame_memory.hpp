// Heap settings for the video path. A keyframe is hundreds of KB and passes
// through a few buffers of its own size on the media thread. Left to its
// defaults, the C library hands such blocks out as fresh mappings and gives
// freed heap tops back to the kernel, so every keyframe faults its buffers'
// pages in again; and the first keyframe of a session meets pages no one has
// touched. On a virtual machine a first touch can cost microseconds per page:
// a 300 KB buffer 70 us at best, over a millisecond at worst.
#pragma once

#include <cstddef>

namespace zentra::runtime {

// What the media thread touches at its start: a few keyframes' worth.
inline constexpr std::size_t kMediaWarmHeap = 4 * 1024 * 1024;
// The largest block the heap serves. A keyframe stays well under it (a 4K one
// is rarely over 1 MB); a larger block (a long clipboard text, an 8 MiB
// frame) is mapped for itself and goes back to the kernel when freed, so it
// never leaves an arena holding megabytes nobody uses.
inline constexpr std::size_t kHeapBlockLimit = 2 * 1024 * 1024;
// Free memory the top of each arena keeps instead of giving it back: the
// media thread's warmed heap and as much again. The allocator has at most
// four arenas, so what stays behind after any burst is bounded.
inline constexpr std::size_t kKeptHeap = 2 * kMediaWarmHeap;

// Sets the two limits above (process-wide). Without the GNU C library,
// nothing.
void keep_frame_memory();

// Touches and frees `bytes` of heap on the calling thread, so that the
// thread's first frames reuse pages already faulted in.
void warm_thread_heap(std::size_t bytes);

}  // namespace zentra::runtime
