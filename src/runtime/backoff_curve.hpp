// The one doubling curve behind every back-off: a first pause, doubled for
// each further failure in a row (up to a number of doublings), never above a
// ceiling. A pure function of the failure count, so the loops that keep their
// own count (the signalling client, the EasyTier runner) and `Backoff`, which
// counts for the agent pipe, pause alike.
#pragma once

#include <cstdint>
#include <limits>

#include "runtime/clock.hpp"

namespace zentra::runtime {

class BackoffCurve {
 public:
  static constexpr std::uint32_t kUnlimitedDoublings = std::numeric_limits<std::uint32_t>::max();

  // `first` and `ceiling` are not negative.
  constexpr BackoffCurve(Duration first, Duration ceiling,
                         std::uint32_t max_doublings = kUnlimitedDoublings)
      : first_(first), ceiling_(ceiling), max_doublings_(max_doublings) {}

  // The pause after `failures` failures in a row: `first` after the first
  // one (and before any), twice the last pause after each further one, and
  // from `max_doublings` doublings on no longer growing; at most `ceiling`.
  // Any count is fine: a product past the duration's range is past the
  // ceiling too.
  Duration pause(std::uint64_t failures) const;

 private:
  Duration first_;
  Duration ceiling_;
  std::uint32_t max_doublings_;
};

}  // namespace zentra::runtime
