#include "base/clock.hpp"

#include <gtest/gtest.h>

namespace zentra::base {
namespace {

TEST(UnixClock, WholeSecondsAndZeroBefore1970) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const std::chrono::system_clock::time_point epoch{};
  EXPECT_EQ(unix_seconds_of(epoch + milliseconds(1999)), 1u);
  EXPECT_EQ(unix_seconds_of(epoch), 0u);
  EXPECT_EQ(unix_seconds_of(epoch - milliseconds(1)), 0u);
  EXPECT_EQ(unix_seconds_of(epoch - seconds(86'400)), 0u);
  EXPECT_GT(unix_seconds_now(), 1'600'000'000u);
}

}  // namespace
}  // namespace zentra::base
