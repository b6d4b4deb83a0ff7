#include "base/clock.hpp"

namespace zentra::base {

std::uint64_t unix_seconds_of(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t unix_seconds_now() {
  return unix_seconds_of(std::chrono::system_clock::now());
}

}  // namespace zentra::base
