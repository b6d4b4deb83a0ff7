#include "runtime/select.hpp"

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <array>

#include "runtime/deadline.hpp"
#include "runtime/queue.hpp"
#include "runtime/watch.hpp"
#include "support/async.hpp"

namespace zentra::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run_async;

TEST(Select, StartsAtARandomBranchAndLosersKeepTheirValues) {
  // Both branches are ready on every round: the winner must vary, and the
  // loser's item must still be there afterwards.
  std::array<int, 2> wins{};
  auto [tx_a, rx_a] = make_queue<int>(200);
  auto [tx_b, rx_b] = make_queue<int>(200);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(tx_a.try_send(i).has_value());
    ASSERT_TRUE(tx_b.try_send(i).has_value());
  }
  run_async([&]() -> asio::awaitable<void> {
    for (int round = 0; round < 100; ++round) {
      auto r = co_await select(rx_a.recv(), rx_b.recv());
      ++wins[r.index()];
    }
  }());
  EXPECT_GT(wins[0], 10);
  EXPECT_GT(wins[1], 10);
  EXPECT_EQ(rx_a.size() + rx_b.size(), 100u);  // nothing lost by the losers
}

TEST(Select, ThreeBranchesWithATimer) {
  auto [tx, rx] = make_watch(false);
  auto [qtx, qrx] = make_queue<int>(1);
  auto result = run_async([&]() -> asio::awaitable<std::size_t> {
    auto r = co_await select(rx.changed(), qrx.recv(), sleep_branch(10ms));
    co_return r.index();
  }());
  EXPECT_EQ(result, 2u);
}

TEST(Select, AwaitBranchLosingIsCancelled) {
  auto [tx, rx] = make_watch(0);
  tx.send(1);
  bool finished = false;
  auto slow = [&]() -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
    co_await timer.async_wait(asio::use_awaitable);
    finished = true;
    co_return 1;
  };
  const auto start = std::chrono::steady_clock::now();
  auto index = run_async([&]() -> asio::awaitable<std::size_t> {
    auto r = co_await select(rx.changed(), AwaitBranch<int>(slow()));
    co_return r.index();
  }());
  EXPECT_EQ(index, 0u);
  EXPECT_FALSE(finished);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // the io_context did not wait for it
}

}  // namespace
}  // namespace zentra::runtime
