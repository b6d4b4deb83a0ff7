#include "runtime/backoff.hpp"

#include <algorithm>
#include <utility>

namespace zentra::runtime {

Backoff::Backoff(Duration initial, Duration maximum)
    : initial_(initial), maximum_(std::max(initial, maximum)), current_(initial) {}

Backoff::Backoff(std::vector<Duration> steps) : steps_(std::move(steps)) {
  if (steps_.empty()) steps_.push_back(Duration::zero());
}

Duration Backoff::next() {
  const std::size_t index = failures_++;
  if (!steps_.empty()) return steps_[std::min(index, steps_.size() - 1)];
  const Duration pause = current_;
  current_ = current_ > maximum_ / 2 ? maximum_ : current_ * 2;
  return pause;
}

void Backoff::reset() {
  failures_ = 0;
  current_ = initial_;
}

}  // namespace zentra::runtime
