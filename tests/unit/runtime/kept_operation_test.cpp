#include "runtime/kept_operation.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <variant>

#include "runtime/deadline.hpp"
#include "runtime/queue.hpp"
#include "runtime/select.hpp"
#include "support/async.hpp"

namespace zentra::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run_async;

// Counts its starts and whether it ended cancelled; yields the queue's next item.
struct Probe {
  int starts = 0;
  bool cancelled = false;
};

asio::awaitable<int> next_item(QueueReceiver<int>& rx, Probe& probe) {
  ++probe.starts;
  try {
    auto item = co_await wait(rx.recv());
    co_return item.value_or(-1);
  } catch (const boost::system::system_error&) {
    probe.cancelled = true;
    throw;
  }
}

// What a select over the operation and a deadline gave: the item, or
// nothing when the deadline won.
std::optional<int> item_of(const std::variant<int, Elapsed>& event) {
  if (const int* item = std::get_if<int>(&event)) return *item;
  return std::nullopt;
}

// The operation loses a first select to a deadline, then its item comes:
// before the second select (kept for it) or while the second waits (which
// armed a new waker the completion must reach).
TEST(KeptOperation, RunsOnAcrossSelectsItLosesAndHandsOverItsResult) {
  for (const bool while_waiting : {false, true}) {
    SCOPED_TRACE(while_waiting ? "item sent while the second select waits"
                               : "item sent between the selects");
    auto [tx, rx] = make_queue<int>(4);
    Probe probe;
    std::optional<int> first;
    std::optional<int> second;
    const auto send_later = [&tx]() -> asio::awaitable<void> {
      co_await sleep_for(20ms);
      EXPECT_TRUE(tx.try_send(7).has_value());
    };
    run_async([&]() -> asio::awaitable<void> {
      KeptOperation<int> kept(next_item(rx, probe));
      first = item_of(co_await select(kept.branch(), deadline_branch(now() + 20ms)));
      if (while_waiting)
        asio::co_spawn(co_await asio::this_coro::executor, send_later, asio::detached);
      else
        co_await send_later();
      second = item_of(co_await select(kept.branch(), deadline_branch(now() + 10s)));
    }());
    EXPECT_EQ(first, std::nullopt);
    EXPECT_EQ(second, 7);
    EXPECT_EQ(probe.starts, 1);
    EXPECT_FALSE(probe.cancelled);
  }
}

TEST(KeptOperation, TheOwnersEndCancelsAStartedOperation) {
  auto [tx, rx] = make_queue<int>(4);
  Probe probe;
  run_async([&]() -> asio::awaitable<void> {
    {
      KeptOperation<int> kept(next_item(rx, probe));
      (void)co_await select(kept.branch(), deadline_branch(now() + 20ms));
    }
    co_await sleep_for(20ms);
  }());
  EXPECT_EQ(probe.starts, 1);
  EXPECT_TRUE(probe.cancelled);
  // The item sent later is still in the queue: the cancelled wait took nothing.
  EXPECT_TRUE(tx.try_send(3).has_value());
  EXPECT_EQ(rx.size(), 1u);
}

}  // namespace
}  // namespace zentra::runtime
