#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "platform/allocator.hpp"

namespace zentra::platform {
namespace {

// glibc gives each thread that meets a busy arena a new one, up to eight per
// core, and keeps them and their free memory for the life of the process:
// every browser session's GStreamer threads left their own behind. Our
// threads that allocate steadily are the main thread, two workers and the
// media thread; four arenas keep those apart, and the library threads share
// them (their small allocations mostly go through the per-thread cache, which
// takes no arena lock).
constexpr int kAllocatorArenaLimit = 4;
constexpr const char* kArenaLimitVariable = "MALLOC_ARENA_MAX";
constexpr const char* kTunablesVariable = "GLIBC_TUNABLES";
constexpr const char* kArenaLimitTunable = "glibc.malloc.arena_max";

bool operator_set_arena_limit() {
  if (std::getenv(kArenaLimitVariable) != nullptr) return true;
  const char* tunables = std::getenv(kTunablesVariable);
  return tunables != nullptr && std::strstr(tunables, kArenaLimitTunable) != nullptr;
}

}  // namespace

void limit_allocator_arenas() {
  if (operator_set_arena_limit()) return;
  ::mallopt(M_ARENA_MAX, kAllocatorArenaLimit);
}

void return_free_memory() {
  ::malloc_trim(0);
}

}  // namespace zentra::platform
