#include "runtime/backoff_curve.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace zentra::runtime {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kHugeCount = std::numeric_limits<std::uint64_t>::max();

struct Case {
  BackoffCurve curve;
  std::uint64_t failures;
  Duration pause;
};

TEST(BackoffCurve, PauseByFailureCount) {
  const Case cases[] = {
      // None and one failure pause the same; each further one doubles.
      {BackoffCurve(2s, 60s), 0, 2s},
      {BackoffCurve(2s, 60s), 1, 2s},
      {BackoffCurve(2s, 60s), 2, 4s},
      {BackoffCurve(2s, 60s), 5, 32s},
      {BackoffCurve(2s, 60s), 6, 60s},
      // The doublings stop at their limit, below the ceiling.
      {BackoffCurve(1ms, 60s, 10), 11, 1024ms},
      {BackoffCurve(1ms, 60s, 10), 12, 1024ms},
      {BackoffCurve(1ms, 60s, 0), 3, 1ms},
      // A first pause above the ceiling is cut to it; a zero one stays zero.
      {BackoffCurve(90s, 60s), 1, 60s},
      {BackoffCurve(0s, 60s), 40, 0s},
      // Counts and products past the duration's range give the ceiling.
      {BackoffCurve(1ns, Duration::max()), 63, Duration(std::int64_t{1} << 62)},
      {BackoffCurve(1ns, Duration::max()), 64, Duration::max()},
      {BackoffCurve(1h, Duration::max()), 200, Duration::max()},
      {BackoffCurve(1h, 60s), kHugeCount, 60s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.curve.pause(c.failures), c.pause) << "failures " << c.failures;
  }
}

}  // namespace
}  // namespace zentra::runtime
