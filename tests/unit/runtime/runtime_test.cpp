#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "runtime/queue.hpp"
#include "runtime/select.hpp"

namespace zentra::runtime {
namespace {

TEST(Runtime, MainRunsOnTheCallingThreadAndTasksOnWorkers) {
  auto runtime = Runtime::build().value();
  const auto main_thread = std::this_thread::get_id();
  auto [tx, rx] = make_queue<std::thread::id>(1);
  spawn(runtime->executor(), [](QueueSender<std::thread::id> out) -> asio::awaitable<void> {
    co_await out.send(std::this_thread::get_id());
  }(std::move(tx)));

  auto ids = runtime->block_on([](QueueReceiver<std::thread::id>& in)
                                   -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
    auto worker = co_await wait(in.recv());
    co_return std::pair{std::this_thread::get_id(), worker.value()};
  }(rx));
  EXPECT_EQ(ids.first, main_thread);
  EXPECT_NE(ids.second, main_thread);
}

}  // namespace
}  // namespace zentra::runtime
