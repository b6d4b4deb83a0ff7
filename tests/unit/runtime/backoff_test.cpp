#include "runtime/backoff.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zentra::runtime {
namespace {

using namespace std::chrono_literals;

std::vector<Duration> pauses(Backoff& backoff, int count) {
  std::vector<Duration> out;
  for (int i = 0; i < count; ++i)
    out.push_back(backoff.next());
  return out;
}

TEST(BackoffTest, DoublesUpToTheMaximumAndStartsOverAfterASuccess) {
  Backoff backoff(100ms, 500ms);
  EXPECT_EQ(pauses(backoff, 5), (std::vector<Duration>{100ms, 200ms, 400ms, 500ms, 500ms}));
  EXPECT_EQ(backoff.failures(), 5u);
  backoff.reset();
  EXPECT_EQ(backoff.failures(), 0u);
  EXPECT_EQ(pauses(backoff, 2), (std::vector<Duration>{100ms, 200ms}));
}

TEST(BackoffTest, AHugeMaximumDoesNotOverflow) {
  Backoff backoff(1h, Duration::max());
  Duration last{};
  for (int i = 0; i < 200; ++i) {
    const Duration pause = backoff.next();
    ASSERT_GE(pause, last) << "failure " << i;
    last = pause;
  }
}

TEST(BackoffTest, TableStepsInTurnTheLastRepeated) {
  Backoff backoff(std::vector<Duration>{1s, 2s, 5s});
  EXPECT_EQ(pauses(backoff, 5), (std::vector<Duration>{1s, 2s, 5s, 5s, 5s}));
  backoff.reset();
  EXPECT_EQ(backoff.next(), 1s);
}

}  // namespace
}  // namespace zentra::runtime
