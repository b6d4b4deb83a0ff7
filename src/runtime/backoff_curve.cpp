#include "runtime/backoff_curve.hpp"

#include <algorithm>

namespace zentra::runtime {
namespace {

// A shift by this many bits or more leaves the duration's range.
constexpr std::uint64_t kShiftLimit = std::numeric_limits<Duration::rep>::digits;

}  // namespace

Duration BackoffCurve::pause(std::uint64_t failures) const {
  const std::uint64_t doublings =
      std::min<std::uint64_t>(failures > 0 ? failures - 1 : 0, max_doublings_);
  if (first_ <= Duration::zero()) return std::min(first_, ceiling_);
  if (doublings >= kShiftLimit) return ceiling_;
  Duration::rep doubled = 0;
  if (__builtin_mul_overflow(first_.count(), Duration::rep{1} << doublings, &doubled)) {
    return ceiling_;
  }
  return std::min(Duration(doubled), ceiling_);
}

}  // namespace zentra::runtime
