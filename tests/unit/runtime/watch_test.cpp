#include "runtime/watch.hpp"

#include <gtest/gtest.h>

#include "support/async.hpp"

namespace zentra::runtime {
namespace {

using testing::run_async;

std::optional<WatchEvent> poll_changed(WatchReceiver<int>& rx) {
  return rx.changed().poll();
}

TEST(Watch, ReceiversTrackTheirOwnSeenVersion) {
  auto [tx, rx] = make_watch(0);
  EXPECT_FALSE(poll_changed(rx).has_value());  // the initial value counts as seen

  tx.send(1);
  WatchReceiver<int> copy = rx;  // starts from rx's seen version: unseen change
  EXPECT_EQ(rx.borrow(), 1);
  EXPECT_TRUE(rx.has_changed());  // reading does not mark seen
  EXPECT_EQ(poll_changed(rx), WatchEvent::changed);
  EXPECT_FALSE(poll_changed(rx).has_value());
  EXPECT_EQ(poll_changed(copy), WatchEvent::changed);

  WatchReceiver<int> late = tx.subscribe();  // a subscription has seen the current value
  EXPECT_FALSE(poll_changed(late).has_value());
  tx.send(1);  // the same value is still a new version
  EXPECT_EQ(poll_changed(late), WatchEvent::changed);
}

TEST(Watch, ClosedOnceTheSenderIsGoneAfterPendingChanges) {
  auto [tx, rx] = make_watch(0);
  tx.send(5);
  {
    auto dropped = std::move(tx);
  }
  EXPECT_EQ(poll_changed(rx), WatchEvent::changed);
  EXPECT_EQ(poll_changed(rx), WatchEvent::closed);
  EXPECT_EQ(poll_changed(rx), WatchEvent::closed);
  EXPECT_EQ(rx.borrow(), 5);
}

TEST(Watch, AWaitingReceiverWakesOnSendFromAnotherThread) {
  auto [tx, rx] = make_watch(0);
  std::thread sender([&tx = tx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tx.send(7);
  });
  // The sender still holds the wakers it woke for a moment after the wake;
  // it is joined before the private io_context they belong to goes away.
  const WatchEvent event =
      run_async([](WatchReceiver<int>& r, std::thread& t) -> asio::awaitable<WatchEvent> {
        const WatchEvent changed = co_await wait(r.changed());
        t.join();
        co_return changed;
      }(rx, sender));
  EXPECT_EQ(event, WatchEvent::changed);
  EXPECT_EQ(rx.borrow(), 7);
}

TEST(Watch, IncrementOfRegistrationCounterNeedsNoReceiver) {
  auto [tx, rx] = make_watch<std::uint64_t>(0);
  {
    auto gone = std::move(rx);
  }
  tx.send_modify([](std::uint64_t& v) { ++v; });
  tx.send_modify([](std::uint64_t& v) { ++v; });
  EXPECT_EQ(tx.borrow(), 2u);
}

}  // namespace
}  // namespace zentra::runtime
