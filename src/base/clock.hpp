// Wall-clock time in whole Unix seconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace zentra::base {

// Whole seconds since 1970-01-01 UTC of `time` (the fraction is dropped);
// 0 for a time before 1970.
std::uint64_t unix_seconds_of(std::chrono::system_clock::time_point time);

// The system clock's current Unix seconds, by the same rule.
std::uint64_t unix_seconds_now();

}  // namespace zentra::base
