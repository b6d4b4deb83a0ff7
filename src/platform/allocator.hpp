// The C library's memory allocator, tuned for a host whose browser sessions
// start and end dozens of library threads each: the host's entry limits the
// allocator's per-thread arenas before any thread starts, and a browser
// session's end gives the free memory its pipeline left behind back to the
// system.
#pragma once

namespace zentra::platform {

// Caps the number of allocator arenas (see kAllocatorArenaLimit in the Linux
// implementation); an operator's own MALLOC_ARENA_MAX setting is kept. Call
// before the first thread starts.
void limit_allocator_arenas();

// Returns the free memory of every arena to the system. It walks the arenas
// one by one, each under its own lock, so it takes a moment: call it once per
// event, never while holding a lock of ours.
void return_free_memory();

}  // namespace zentra::platform
