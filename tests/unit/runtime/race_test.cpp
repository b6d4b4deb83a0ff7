#include "runtime/race.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/watch.hpp"

namespace zentra::runtime {
namespace {

// Generous: only a race that never ends waits this out.
constexpr auto kRaceLimit = std::chrono::seconds(30);

struct Reader {};
struct Writer {};
struct Stopped {};
struct Count {
  int value;
};

// What became of one task: whether it got to its end, and whether its frame
// (with everything it holds) is gone.
struct Trace {
  bool completed = false;
  bool gone = false;
};

struct MarksGone {
  Trace& trace;
  ~MarksGone() { trace.gone = true; }
};

// Waits for a change that never comes: only a cancellation ends it.
asio::awaitable<void> wait_forever(WatchReceiver<bool>& never, Trace& trace) {
  MarksGone guard{trace};
  co_await wait(never.changed());
  trace.completed = true;
}

// Ends after `yields` turns of the executor.
asio::awaitable<void> end_after(int yields, Trace& trace) {
  MarksGone guard{trace};
  for (int i = 0; i < yields; ++i)
    co_await asio::post(asio::use_awaitable);
  trace.completed = true;
}

asio::awaitable<int> count_to(int n) {
  for (int i = 0; i < n; ++i)
    co_await asio::post(asio::use_awaitable);
  co_return n;
}

// Runs `task` on a private context until it ends, or fails the test once the
// limit has passed: a race that never ends must not hang the run.
template <class T>
T run_bounded(asio::awaitable<T> task) {
  asio::io_context context;
  std::optional<T> value;
  std::exception_ptr failure;
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T v) {
    failure = e;
    value.emplace(std::move(v));
  });
  context.run_for(kRaceLimit);
  EXPECT_FALSE(failure) << "the race threw";
  EXPECT_TRUE(value.has_value()) << "the race did not end";
  return value.value_or(T{});
}

asio::awaitable<void> fail_after_a_turn() {
  co_await asio::post(asio::use_awaitable);
  throw std::runtime_error("boom");
}

TEST(Race, TheFirstToEndWinsAndTheOthersAreCancelledAndGoneBeforeItReturns) {
  auto [never_tx, never] = make_watch(false);
  Trace reader, writer, stop;
  bool all_gone_on_return = false;
  const auto outcome = run_bounded([&]() -> asio::awaitable<RaceOutcome<Reader, Writer, Stopped>> {
    auto result = co_await race(named<Reader>(wait_forever(never, reader)),
                                named<Writer>(end_after(3, writer)),
                                named<Stopped>(wait_forever(never, stop)));
    all_gone_on_return = reader.gone && writer.gone && stop.gone;
    co_return result;
  }());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(std::holds_alternative<Writer>(*outcome));
  EXPECT_TRUE(all_gone_on_return);
  EXPECT_TRUE(writer.completed);
  EXPECT_FALSE(reader.completed);
  EXPECT_FALSE(stop.completed);
}

TEST(Race, ResultsAreReadByTypeAndCarryTheWinnersValue) {
  auto [never_tx, never] = make_watch(false);
  Trace waiting;
  const auto outcome = run_bounded([&]() -> asio::awaitable<RaceOutcome<Stopped, Count>> {
    co_return co_await race(named<Stopped>(wait_forever(never, waiting)),
                            named<Count>(count_to(5)));
  }());
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(std::holds_alternative<Count>(*outcome));
  EXPECT_EQ(std::get<Count>(*outcome).value, 5);
  EXPECT_TRUE(waiting.gone);
}

TEST(Race, ATaskThatEndsAtOnceStillCancelsTheTasksStartedAfterIt) {
  // The first task ends before its first wait, while the others are not yet
  // spawned; they must not run on unstopped.
  auto [never_tx, never] = make_watch(false);
  Trace later;
  const auto outcome = run_bounded([&]() -> asio::awaitable<RaceOutcome<Count, Stopped>> {
    co_return co_await race(named<Count>(count_to(0)), named<Stopped>(wait_forever(never, later)));
  }());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(std::holds_alternative<Count>(*outcome));
  EXPECT_TRUE(later.gone);
  EXPECT_FALSE(later.completed);
}

TEST(Race, ATasksExceptionEndsTheRaceAsAnErrorValue) {
  auto [never_tx, never] = make_watch(false);
  Trace waiting;
  const auto outcome = run_bounded([&]() -> asio::awaitable<RaceOutcome<Reader, Stopped>> {
    co_return co_await race(named<Reader>(fail_after_a_turn()),
                            named<Stopped>(wait_forever(never, waiting)));
  }());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), "task failed: boom");
  EXPECT_TRUE(waiting.gone);
  EXPECT_FALSE(waiting.completed);
}

TEST(Race, ACancelledCallerCancelsEveryTaskAndReturnsOnceTheyAreGone) {
  asio::io_context context;
  auto [never_tx, never] = make_watch(false);
  Trace first, second;
  asio::cancellation_signal cancel;
  std::optional<bool> won;
  std::exception_ptr failure;
  auto caller = [&]() -> asio::awaitable<void> {
    auto outcome = co_await race(named<Reader>(wait_forever(never, first)),
                                 named<Writer>(wait_forever(never, second)));
    won = outcome.has_value();
    EXPECT_TRUE(first.gone && second.gone);
  };
  asio::co_spawn(
      context, caller(),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { failure = e; }));
  context.poll();
  EXPECT_FALSE(won.has_value());
  cancel.emit(asio::cancellation_type::all);
  context.run_for(kRaceLimit);
  EXPECT_FALSE(failure) << "the race threw";
  ASSERT_TRUE(won.has_value());
  EXPECT_FALSE(*won);  // the first to end was cut short, not finished
  EXPECT_FALSE(first.completed);
  EXPECT_FALSE(second.completed);
}

TEST(Race, TasksOfOneRaceNeverRunAtOnceOnTheWorkers) {
  // The callers run on the two workers without a strand; a race's tasks share
  // plain counters, which only works if they take turns (ThreadSanitizer
  // checks the same).
  constexpr int kRaces = 40;
  constexpr int kSteps = 200;
  std::atomic<int> overlaps = 0;
  std::vector<std::promise<bool>> finished(kRaces);
  // Declared last: its threads are joined before the state above goes.
  auto runtime = Runtime::build().value();
  for (auto& result : finished) {
    spawn(runtime->executor(),
          [](std::atomic<int>& overlaps, std::promise<bool>& out) -> asio::awaitable<void> {
            int shared_steps = 0;
            std::atomic<bool> inside = false;
            auto step = [&]() -> asio::awaitable<void> {
              for (int i = 0; i < kSteps; ++i) {
                if (inside.exchange(true)) ++overlaps;
                ++shared_steps;
                inside = false;
                co_await asio::post(asio::use_awaitable);
              }
            };
            auto outcome =
                co_await race(named<Reader>(step()), named<Writer>(step()), named<Stopped>(step()));
            out.set_value(outcome.has_value() && shared_steps >= kSteps);
          }(overlaps, result));
  }
  for (auto& result : finished) {
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(kRaceLimit), std::future_status::ready);
    EXPECT_TRUE(future.get());
  }
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace zentra::runtime
