#include "cloud/signal_backoff.hpp"

#include "runtime/backoff_curve.hpp"

namespace zentra::cloud {
namespace {

constexpr std::chrono::seconds kFirstDelay{2};
constexpr std::chrono::seconds kLongestDelay{60};
// Past the longest delay long before this; it keeps the doubling short.
constexpr std::uint32_t kMaxDoublings = 10;
constexpr runtime::BackoffCurve kCurve(kFirstDelay, kLongestDelay, kMaxDoublings);

}  // namespace

std::chrono::seconds signal_backoff(std::uint32_t attempt) {
  // Whole seconds already: the first delay, its doublings and the longest are.
  return std::chrono::duration_cast<std::chrono::seconds>(kCurve.pause(attempt));
}

asio::awaitable<bool> signal_backoff_sleep(std::chrono::seconds delay,
                                           runtime::WatchReceiver<bool>& stop) {
  co_return co_await runtime::sleep_or_shutdown(stop, delay);
}

}  // namespace zentra::cloud
