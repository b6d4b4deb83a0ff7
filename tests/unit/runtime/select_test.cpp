#include "runtime/select.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/deadline.hpp"
#include "runtime/queue.hpp"
#include "runtime/watch.hpp"
#include "support/async.hpp"

namespace zentra::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run_async;

// Names for two branches whose outputs share a type.
struct FromA {
  std::optional<int> item;
};
struct FromB {
  std::optional<int> item;
};
struct Left {
  WatchEvent event;
};
struct Right {
  WatchEvent event;
};

TEST(Select, StartsAtARandomBranchAndLosersKeepTheirValues) {
  // Both branches are ready on every round: the winner must vary, and the
  // loser's item must still be there afterwards.
  int wins_a = 0;
  int wins_b = 0;
  auto [tx_a, rx_a] = make_queue<int>(200);
  auto [tx_b, rx_b] = make_queue<int>(200);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(tx_a.try_send(i).has_value());
    ASSERT_TRUE(tx_b.try_send(i).has_value());
  }
  run_async([&]() -> asio::awaitable<void> {
    for (int round = 0; round < 100; ++round) {
      auto r = co_await select(named<FromA>(rx_a.recv()), named<FromB>(rx_b.recv()));
      ++(std::holds_alternative<FromA>(r) ? wins_a : wins_b);
    }
  }());
  EXPECT_GT(wins_a, 10);
  EXPECT_GT(wins_b, 10);
  EXPECT_EQ(rx_a.size() + rx_b.size(), 100u);  // nothing lost by the losers
}

TEST(Select, ThreeBranchesWithATimer) {
  auto [tx, rx] = make_watch(false);
  auto [qtx, qrx] = make_queue<int>(1);
  const bool elapsed = run_async([&]() -> asio::awaitable<bool> {
    auto r = co_await select(rx.changed(), qrx.recv(), sleep_branch(10ms));
    co_return std::holds_alternative<Elapsed>(r);
  }());
  EXPECT_TRUE(elapsed);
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
  const bool watch_won = run_async([&]() -> asio::awaitable<bool> {
    auto r = co_await select(rx.changed(), AwaitBranch<int>(slow()));
    co_return std::holds_alternative<WatchEvent>(r);
  }());
  EXPECT_TRUE(watch_won);
  EXPECT_FALSE(finished);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // the io_context did not wait for it
}

TEST(Select, NamedBranchesOfOneTypeAreToldApartAndCarryTheirValues) {
  // Two watches of the same type: only the name says which one woke the
  // wait, and the name carries the event (a change, or the sender gone).
  auto [left_tx, left_rx] = make_watch(false);
  auto [right_tx, right_rx] = make_watch(false);
  auto next = [&]() {
    return run_async([&]() -> asio::awaitable<std::variant<Left, Right>> {
      co_return co_await select(named<Left>(left_rx.changed()), named<Right>(right_rx.changed()));
    }());
  };
  right_tx.send(true);
  auto first = next();
  ASSERT_TRUE(std::holds_alternative<Right>(first));
  EXPECT_EQ(std::get<Right>(first).event, WatchEvent::changed);

  {
    auto gone = std::move(left_tx);
  }
  auto second = next();
  ASSERT_TRUE(std::holds_alternative<Left>(second));
  EXPECT_EQ(std::get<Left>(second).event, WatchEvent::closed);
}

// The rule select enforces: outputs must differ, so that the result is read
// by type; a name makes two outputs of one type differ.
static_assert(!distinct_types<WatchEvent, Elapsed, WatchEvent>);
static_assert(!distinct_types<std::optional<int>, std::optional<int>>);
static_assert(distinct_types<Left, Right, WatchEvent, Elapsed>);
static_assert(distinct_types<>);

}  // namespace
}  // namespace zentra::runtime
