#include "runtime/queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>

#include "support/async.hpp"

namespace zentra::runtime {
namespace {

using testing::run_async;

TEST(Queue, TrySendReportsFullAndClosedAndHandsTheItemBack) {
  auto [tx, rx] = make_queue<std::unique_ptr<int>>(2);
  EXPECT_EQ(tx.free_slots(), 2u);
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)).has_value());
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(2)).has_value());
  EXPECT_EQ(tx.free_slots(), 0u);

  auto full = tx.try_send(std::make_unique<int>(3));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().reason, SendFailure::full);
  EXPECT_EQ(*full.error().item, 3);

  EXPECT_EQ(**rx.try_recv(), 1);
  EXPECT_EQ(tx.free_slots(), 1u);

  rx.close();
  auto closed = tx.try_send(std::make_unique<int>(4));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().reason, SendFailure::closed);
  EXPECT_EQ(**rx.try_recv(), 2);  // queued items survive the close
}

TEST(Queue, ClosesForTheReceiverOnlyWhenTheLastSenderIsGone) {
  auto [tx, rx] = make_queue<int>(4);
  auto second = tx;
  ASSERT_TRUE(tx.try_send(1).has_value());
  {
    auto gone = std::move(tx);
  }
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv().error(), QueueReceiver<int>::Empty::pending);
  ASSERT_TRUE(second.try_send(2).has_value());
  {
    auto gone = std::move(second);
  }
  // Drained first, then closed.
  EXPECT_EQ(*rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv().error(), QueueReceiver<int>::Empty::closed);
  auto last = rx.recv().poll();
  ASSERT_TRUE(last.has_value());
  EXPECT_FALSE(last->has_value());
}

TEST(Queue, SendWaitsForRoomAndRecvWaitsForItems) {
  auto [tx, rx] = make_queue<int>(1);
  auto producer = [](QueueSender<int> out) -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i)
      EXPECT_TRUE(co_await out.send(i));
  };
  auto consumer = [](QueueReceiver<int>& in) -> asio::awaitable<int> {
    int sum = 0;
    while (auto item = co_await wait(in.recv()))
      sum += *item;
    co_return sum;
  };
  asio::io_context context;
  asio::co_spawn(context, producer(std::move(tx)), asio::detached);
  int sum = -1;
  asio::co_spawn(context, consumer(rx), [&](std::exception_ptr, int s) { sum = s; });
  context.run();
  EXPECT_EQ(sum, 49 * 50 / 2);
}

}  // namespace
}  // namespace zentra::runtime
