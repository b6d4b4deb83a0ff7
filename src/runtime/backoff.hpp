// Back-off between retries: each failure in a row pauses longer than the last
// (the doubling curve of backoff_curve.hpp, or the next step of a fixed table,
// the last step repeated), and a success starts over. Counts the failures for
// its caller, the agent pipe server; used with sleep_or_shutdown.
#pragma once

#include <cstddef>
#include <vector>

#include "runtime/backoff_curve.hpp"
#include "runtime/clock.hpp"

namespace zentra::runtime {

class Backoff {
 public:
  // `initial`, doubled after each failure up to `maximum`.
  Backoff(Duration initial, Duration maximum);
  // The steps in turn, the last repeated; at least one step.
  explicit Backoff(std::vector<Duration> steps);

  // The pause after this failure; the next one is longer.
  Duration next();
  // A success: the next failure pauses for the first step again.
  void reset();
  // Failures in a row since the last success.
  std::size_t failures() const { return failures_; }

 private:
  std::vector<Duration> steps_;
  BackoffCurve curve_{Duration::zero(), Duration::zero()};
  std::size_t failures_ = 0;
};

}  // namespace zentra::runtime
