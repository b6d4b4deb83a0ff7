#include "cloud/et_backoff.hpp"

#include "runtime/backoff_curve.hpp"

namespace zentra::cloud {
namespace {

constexpr std::uint32_t kMaxDoublings = 10;
constexpr std::chrono::nanoseconds kMaxDelay = std::chrono::seconds(60);

}  // namespace

std::chrono::nanoseconds et_backoff(std::chrono::nanoseconds base, std::uint32_t attempt) {
  return runtime::BackoffCurve(base, kMaxDelay, kMaxDoublings).pause(attempt);
}

}  // namespace zentra::cloud
