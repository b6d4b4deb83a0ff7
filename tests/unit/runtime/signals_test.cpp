#include "runtime/signals.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/async.hpp"

namespace zentra::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run_async;

TEST(SleepOrShutdown, Outcomes) {
  {  // a change sent before the call and not yet seen: stopped at once
    auto [tx, rx] = make_watch(false);
    tx.send(false);  // any change, even to false
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(run_async(sleep_or_shutdown(rx, 30s)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  {  // only seen values, even true: sleeps the full time
    auto [tx, rx] = make_watch(false);
    tx.send(true);
    rx.mark_seen();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(run_async(sleep_or_shutdown(rx, 30ms)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  }
  {  // sender gone: stopped at once, and again on every later call
    auto [tx, rx] = make_watch(false);
    {
      auto gone = std::move(tx);
    }
    EXPECT_TRUE(run_async(sleep_or_shutdown(rx, 30s)));
    EXPECT_TRUE(run_async(sleep_or_shutdown(rx, 30s)));
  }
}

TEST(SleepOrShutdown, WakesWhenTheWatchChangesDuringTheSleep) {
  auto [tx, rx] = make_watch(false);
  asio::io_context context;
  bool stopped = false;
  asio::co_spawn(context, sleep_or_shutdown(rx, 30s),
                 [&](std::exception_ptr, bool s) { stopped = s; });
  asio::steady_timer timer(context, 10ms);
  timer.async_wait([&tx = tx](error_code) { tx.send(true); });
  const auto start = std::chrono::steady_clock::now();
  context.run();
  EXPECT_TRUE(stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace zentra::runtime
