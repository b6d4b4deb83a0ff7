// sleep_or_shutdown's edge cases on virtual time: what counts as a stop (any
// change, whatever the value; a closed watch), what does not (values already
// seen), and a tie between the two branches.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "runtime/deadline.hpp"
#include "runtime/signals.hpp"
#include "support/virtual_clock.hpp"

namespace zentra::runtime {
namespace {

using namespace std::chrono_literals;

class SleepOrShutdownTest : public ::testing::Test {
 protected:
  void settle() {
    context_.restart();
    context_.poll();
  }
  void start(WatchReceiver<bool>& rx, Duration duration) {
    result_.reset();
    asio::co_spawn(context_, sleep_or_shutdown(rx, duration),
                   [this](std::exception_ptr e, bool stopped) {
                     if (e) std::rethrow_exception(e);
                     result_ = stopped;
                   });
    settle();
  }
  testing::VirtualClock clock_;
  asio::io_context context_;
  std::optional<bool> result_;
};

TEST_F(SleepOrShutdownTest, SeenValuesEvenTrueSleepTheFullDuration) {
  auto [tx, rx] = make_watch(false);
  tx.send(true);
  rx.mark_seen();
  start(rx, 2s);
  clock_.advance(2s - 1ns);
  settle();
  EXPECT_FALSE(result_);
  clock_.advance(1ns);
  settle();
  EXPECT_EQ(result_, false);
}

TEST_F(SleepOrShutdownTest, AChangeToFalseDuringTheSleepIsAStop) {
  auto [tx, rx] = make_watch(false);
  start(rx, 2s);
  clock_.advance(1s);
  settle();
  tx.send(false);
  settle();
  EXPECT_EQ(result_, true);
}

TEST_F(SleepOrShutdownTest, AClosedWatchStopsAtOnceEveryTime) {
  auto [tx, rx] = make_watch(false);
  {
    auto gone = std::move(tx);
  }
  for (int call = 0; call < 3; ++call) {
    start(rx, 2s);
    EXPECT_EQ(result_, true) << call;
  }
}

// A change and an expired sleep ready at the same wake-up: the random polling
// order decides, so over many calls both outcomes occur.
TEST_F(SleepOrShutdownTest, ATieIsDecidedByTheRandomOrder) {
  int stopped = 0;
  int slept = 0;
  for (int call = 0; call < 200; ++call) {
    auto [tx, rx] = make_watch(false);
    tx.send(true);
    start(rx, Duration::zero());
    ASSERT_TRUE(result_);
    (*result_ ? stopped : slept)++;
  }
  EXPECT_GT(stopped, 0);
  EXPECT_GT(slept, 0);
}

}  // namespace
}  // namespace zentra::runtime
