#include "cloud/et_backoff.hpp"

#include <algorithm>
#include <cstdlib>

namespace zentra::cloud {
namespace {

constexpr std::uint32_t kMaxDoublings = 10;
constexpr std::chrono::nanoseconds kMaxDelay = std::chrono::seconds(60);

}  // namespace

std::chrono::nanoseconds et_backoff(std::chrono::nanoseconds base, std::uint32_t attempt) {
  const std::uint32_t doublings = attempt < 2 ? 0 : std::min(attempt - 1, kMaxDoublings);
  const std::int64_t multiplier = std::int64_t{1} << doublings;
  std::int64_t delay = 0;
  // The runner's base is 2 s, far from overflowing; any other base that
  // overflows is a programming error.
  if (__builtin_mul_overflow(base.count(), multiplier, &delay)) std::abort();
  return std::min(std::chrono::nanoseconds(delay), kMaxDelay);
}

}  // namespace zentra::cloud
