#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "runtime/queue.hpp"
#include "runtime/select.hpp"
#include "runtime/strand.hpp"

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

// Every worker blocked (as by a PIN hash or a slow save) while the media
// thread still runs its tasks, one after another on the same thread.
TEST(Runtime, MediaTasksRunOnOneThreadOfTheirOwnWhileTheWorkersAreBlocked) {
  constexpr int kMediaTasks = 4;
  std::promise<void> release_promise;
  std::shared_future<void> release = release_promise.get_future().share();
  std::atomic<int> blocked{0};
  std::vector<std::promise<std::thread::id>> worker_ids(kWorkerThreads);
  std::vector<std::promise<std::thread::id>> media_ids(kMediaTasks);
  // Declared last: its threads are joined before the state above goes, and
  // the workers are released first whatever the test found.
  auto runtime = Runtime::build().value();
  struct Release {
    std::promise<void>& promise;
    ~Release() { promise.set_value(); }
  } release_on_exit{release_promise};

  for (auto& id : worker_ids) {
    spawn(runtime->executor(),
          [](std::shared_future<void> until, std::atomic<int>& count,
             std::promise<std::thread::id>& out) -> asio::awaitable<void> {
            out.set_value(std::this_thread::get_id());
            ++count;
            // Generous: only a failing runtime ever waits this out.
            until.wait_for(std::chrono::seconds(30));
            co_return;
          }(release, blocked, id));
  }
  while (blocked.load() < kWorkerThreads)
    std::this_thread::yield();

  for (auto& id : media_ids) {
    spawn(runtime->media_executor(),
          [](std::promise<std::thread::id>& out) -> asio::awaitable<void> {
            // A hand-off through the scheduler between the steps.
            const auto executor = co_await asio::this_coro::executor;
            co_await asio::post(executor, asio::use_awaitable);
            out.set_value(std::this_thread::get_id());
          }(id));
  }
  std::vector<std::thread::id> seen;
  for (auto& id : media_ids) {
    auto future = id.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "a media task waited for the blocked workers";
    seen.push_back(future.get());
  }
  for (const auto& id : seen)
    EXPECT_EQ(id, seen.front());
  EXPECT_NE(seen.front(), std::this_thread::get_id());
  for (auto& id : worker_ids)
    EXPECT_NE(id.get_future().get(), seen.front());
}

// A strand made from a task that is itself on a strand runs beside it: while
// the outer strand is busy, the inner one still runs (nested strands would
// take turns on the outer one and this would never finish).
TEST(Runtime, AStrandMadeOnAStrandRunsBesideIt) {
  asio::io_context context;
  const auto outer = connection_strand(context.get_executor());
  const auto inner = connection_strand(outer);
  std::promise<void> inner_ran;
  std::atomic<bool> outer_saw_it{false};
  asio::post(outer, [&] {
    outer_saw_it =
        inner_ran.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  });
  asio::post(inner, [&] { inner_ran.set_value(); });
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] { context.run(); });
  for (auto& thread : threads)
    thread.join();
  EXPECT_TRUE(outer_saw_it);
}

}  // namespace
}  // namespace zentra::runtime
