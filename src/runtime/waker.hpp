// Wake-up plumbing behind `select`: a waiting select owns one Waker and
// registers it with every primitive it waits on; a primitive whose state
// changes wakes the registered wakers, and the select polls its branches again.
// Waking is level-triggered and coalesced, so a wake-up between a poll and the
// wait is never lost.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/asio.hpp"

namespace zentra::runtime {

class Waker {
 public:
  explicit Waker(asio::any_io_executor executor) : executor_(executor), channel_(executor, 1) {}

  // Safe from any thread; several wakes before a wait count as one.
  void wake() { channel_.try_send(error_code{}); }
  asio::awaitable<void> wait() { co_await channel_.async_receive(asio::use_awaitable); }
  // As wait(), but a cancellation of the waiting task is a false result, not
  // an exception, so that the waiter can pass it on and wait again.
  asio::awaitable<bool> wait_unless_cancelled() {
    auto [ec] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  const asio::any_io_executor& executor() const { return executor_; }

 private:
  asio::any_io_executor executor_;
  asio::experimental::concurrent_channel<void(error_code)> channel_;
};

using WakerPtr = std::shared_ptr<Waker>;

// The wakers registered with one primitive. Not locked itself: the owner
// guards it with its own mutex, and wakes outside that mutex.
class WakerList {
 public:
  void add(const WakerPtr& waker);
  // Takes the live wakers, to be woken after the owner's mutex is released.
  std::vector<WakerPtr> collect();
  static void wake(const std::vector<WakerPtr>& wakers) {
    for (const auto& w : wakers)
      w->wake();
  }

 private:
  std::vector<std::weak_ptr<Waker>> wakers_;
};

}  // namespace zentra::runtime
