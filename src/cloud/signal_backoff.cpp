#include "cloud/signal_backoff.hpp"

#include <algorithm>

namespace zentra::cloud {
namespace {

constexpr std::chrono::seconds kFirstDelay{2};
constexpr std::chrono::seconds kLongestDelay{60};
// Keeps the shift small; any exponent from here on is past the longest delay.
constexpr std::uint32_t kMaxExponent = 10;
constexpr std::uint64_t kLargestDoubling = 30;

}  // namespace

std::chrono::seconds signal_backoff(std::uint32_t attempt) {
  if (attempt <= 1) return kFirstDelay;
  const std::uint32_t exponent = std::min(attempt - 1, kMaxExponent);
  const std::uint64_t doubling = std::uint64_t{1} << exponent;
  if (doubling > kLargestDoubling) return kLongestDelay;
  return kFirstDelay * static_cast<std::int64_t>(doubling);
}

asio::awaitable<bool> signal_backoff_sleep(std::chrono::seconds delay,
                                           runtime::WatchReceiver<bool>& stop) {
  co_return co_await runtime::sleep_or_shutdown(stop, delay);
}

}  // namespace zentra::cloud
