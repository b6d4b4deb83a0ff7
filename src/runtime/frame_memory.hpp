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

// Blocks up to 8 MB come from the heap, and up to 32 MB of freed heap stays
// with the process instead of going back to the kernel (process-wide).
// Without the GNU C library, nothing.
void keep_frame_memory();

// Touches and frees `bytes` of heap on the calling thread, so that the
// thread's first frames reuse pages already faulted in.
void warm_thread_heap(std::size_t bytes);

}  // namespace zentra::runtime
