// Sleeps and deadlines on a virtual clock: nothing wakes before the test
// advances time past the deadline, everything due wakes when it does.
#include "runtime/deadline.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "runtime/queue.hpp"
#include "runtime/signals.hpp"
#include "support/async.hpp"
#include "support/virtual_clock.hpp"

namespace zentra::runtime {
namespace {

using namespace std::chrono_literals;

class DeadlineTest : public ::testing::Test {
 protected:
  // Runs whatever is ready, without waiting for anything.
  void settle() {
    context_.restart();
    context_.poll();
  }
  template <class T>
  void start(asio::awaitable<T> task, std::optional<T>& out) {
    asio::co_spawn(context_, std::move(task), [&out](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(value));
    });
    settle();
  }

  testing::VirtualClock clock_;
  asio::io_context context_;
};

TEST_F(DeadlineTest, SleepWakesOnlyOnceVirtualTimePassesItsDeadline) {
  bool woke = false;
  asio::co_spawn(context_, sleep_for(15s), [&](std::exception_ptr) { woke = true; });
  settle();
  EXPECT_EQ(clock_.sleepers(), 1u);
  clock_.advance(14s);
  settle();
  EXPECT_FALSE(woke);
  clock_.advance(1s);
  settle();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock_.sleepers(), 0u);
}

TEST_F(DeadlineTest, SleepUntilAPassedDeadlineReturnsAtOnce) {
  bool woke = false;
  asio::co_spawn(context_, sleep_until(now() - 1s), [&](std::exception_ptr) { woke = true; });
  settle();
  EXPECT_TRUE(woke);
}

TEST_F(DeadlineTest, WaitWithinGivesTheValueOrNothingAfterTheLimit) {
  auto [tx, rx] = make_queue<int>(4);
  // Outer: the task finished; middle: before the limit; inner: the queue's item.
  using Outcome = std::optional<std::optional<std::optional<int>>>;
  Outcome got;
  start(wait_within(10s, rx.recv()), got);
  ASSERT_TRUE(tx.try_send(7));
  settle();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value_or(std::nullopt), 7);

  Outcome late;
  start(wait_within(10s, rx.recv()), late);
  clock_.advance(10s);
  settle();
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->has_value());
  // The expired wait consumed nothing: a later item is still there.
  ASSERT_TRUE(tx.try_send(8));
  Outcome next;
  start(wait_within(1s, rx.recv()), next);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->value_or(std::nullopt), 8);
}

TEST_F(DeadlineTest, SleepOrShutdownReadsTheSameClock) {
  auto [tx, rx] = make_watch(false);
  std::optional<bool> stopped;
  start(sleep_or_shutdown(rx, 300s), stopped);
  clock_.advance(299s);
  settle();
  EXPECT_FALSE(stopped);
  clock_.advance(1s);
  settle();
  EXPECT_EQ(stopped, false);  // slept the full time

  std::optional<bool> cut;
  start(sleep_or_shutdown(rx, 300s), cut);
  tx.send(true);
  settle();
  EXPECT_EQ(cut, true);
}

TEST_F(DeadlineTest, TimeLeftIsNeverNegative) {
  const TimePoint deadline = now() + 5s;
  EXPECT_EQ(time_left(deadline), 5s);
  clock_.advance(7s);
  EXPECT_EQ(time_left(deadline), Duration::zero());
}

TEST(RealClockTest, ShortSleepStillWakesWithoutAVirtualClock) {
  const auto start = std::chrono::steady_clock::now();
  testing::run_async(sleep_for(5ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
}

}  // namespace
}  // namespace zentra::runtime
