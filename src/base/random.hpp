// The operating system's random generator. It never fails: if the kernel
// cannot deliver random bytes the process aborts rather than go on with a
// predictable value.
#pragma once

#include <cstdint>
#include <span>

#include "base/bytes.hpp"

namespace zentra::base {

void fill_random(std::span<std::uint8_t> out);

template <std::size_t N>
ByteArray<N> random_array() {
  ByteArray<N> out;
  fill_random(out);
  return out;
}

std::uint64_t random_u64();

// A uniform value in [0, bound), without modulo bias. `bound` must be > 0.
std::uint64_t random_below(std::uint64_t bound);

}  // namespace zentra::base
