#include "runtime/backoff.hpp"

#include <algorithm>
#include <utility>

namespace zentra::runtime {

Backoff::Backoff(Duration initial, Duration maximum)
    : curve_(initial, std::max(initial, maximum)) {}

Backoff::Backoff(std::vector<Duration> steps) : steps_(std::move(steps)) {
  if (steps_.empty()) steps_.push_back(Duration::zero());
}

Duration Backoff::next() {
  const std::size_t index = failures_++;
  if (!steps_.empty()) return steps_[std::min(index, steps_.size() - 1)];
  return curve_.pause(failures_);
}

void Backoff::reset() {
  failures_ = 0;
}

}  // namespace zentra::runtime
