#include "cloud/signal_backoff.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace zentra::cloud {
namespace {

TEST(SignalBackoff, DelayByAttempt) {
  const std::pair<std::uint32_t, int> cases[] = {
      {0, 2},   {1, 2},   {2, 4},     {3, 8},
      {4, 16},  {5, 32},  {6, 60},    {7, 60},
      {11, 60}, {12, 60}, {1000, 60}, {std::numeric_limits<std::uint32_t>::max(), 60},
  };
  for (const auto& [attempt, seconds] : cases) {
    EXPECT_EQ(signal_backoff(attempt).count(), seconds) << "attempt " << attempt;
  }
}

}  // namespace
}  // namespace zentra::cloud
