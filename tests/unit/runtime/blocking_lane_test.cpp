// The blocking lane: long jobs run one at a time off the workers, a task
// waiting for its turn holds no worker, and stopping (also the runtime's
// shutdown) with jobs running and waiting neither hangs nor loses a caller.
#include "runtime/blocking_lane.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/strand.hpp"
#include "support/lane_gate.hpp"

namespace zentra::runtime {
namespace {

using zentra::testing::kLaneTestLimit;
using zentra::testing::LaneGate;
using zentra::testing::OpenOnExit;
using zentra::testing::wait_for;

using IoStrand = asio::strand<asio::io_context::executor_type>;

// More jobs than workers: run on the workers, they would block every one.
constexpr int kJobs = kWorkerThreads + 3;

// What one caller got back, and whether it resumed on its own strand.
struct Outcome {
  std::optional<int> value;
  bool on_own_strand = false;
};

// Callers that each send one gated job to `lane` from a strand of their own.
class Callers {
 public:
  Callers(int count, const asio::any_io_executor& executor, BlockingLane& lane, LaneGate& gate)
      : outcomes_(static_cast<std::size_t>(count)) {
    for (int i = 0; i < count; ++i) {
      const auto strand = connection_strand(executor);
      spawn(strand,
            [](BlockingLane& lane, LaneGate& gate, int value, asio::any_io_executor own,
               Outcome& out, std::atomic<int>& done) -> asio::awaitable<void> {
              out.value = co_await lane.run(gate.job(value));
              const auto* strand = own.target<IoStrand>();
              out.on_own_strand = strand != nullptr && strand->running_in_this_thread();
              ++done;
            }(lane, gate, i, strand, outcomes_[static_cast<std::size_t>(i)], done_));
    }
  }

  int done() const { return done_.load(); }
  // Read once done() says the caller has finished.
  const Outcome& outcome(int i) const { return outcomes_[static_cast<std::size_t>(i)]; }

 private:
  std::vector<Outcome> outcomes_;
  std::atomic<int> done_{0};
};

TEST(BlockingLane, JobsRunOneAtATimeWhileTheWorkersStayFree) {
  LaneGate gate;
  // Before the runtime: its callers' tasks end before they do.
  std::optional<Callers> waiting;
  auto runtime = Runtime::build().value();
  OpenOnExit open_on_exit{gate};
  BlockingLane& lane = runtime->blocking_lane();
  const Callers& callers = waiting.emplace(kJobs, runtime->executor(), lane, gate);

  // One job holds the lane; every other caller waits for its turn.
  ASSERT_TRUE(gate.wait_started(1));
  ASSERT_TRUE(wait_for([&] { return lane.queued() == kJobs - 1; })) << lane.queued();

  // A plain task still gets a worker while all of them wait.
  std::promise<void> ran;
  asio::post(runtime->executor(), [&] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(kLaneTestLimit), std::future_status::ready);
  EXPECT_EQ(gate.started(), 1);
  EXPECT_EQ(callers.done(), 0);

  gate.open();
  ASSERT_TRUE(wait_for([&] { return callers.done() == kJobs; })) << callers.done();
  EXPECT_EQ(gate.started(), kJobs);
  EXPECT_EQ(gate.most_at_once(), 1);
  for (int i = 0; i < kJobs; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(callers.outcome(i).value, i);
    EXPECT_TRUE(callers.outcome(i).on_own_strand);
  }
}

TEST(BlockingLane, StoppingAnswersTheWaitingCallersAndLetsTheRunningJobFinish) {
  constexpr int kCallers = 3;
  LaneGate gate;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread worker([&] { io.run(); });
  auto lane = std::make_unique<BlockingLane>();
  struct Cleanup {
    LaneGate& gate;
    std::unique_ptr<BlockingLane>& lane;
    decltype(work)& guard;
    std::thread& thread;
    ~Cleanup() {
      gate.open();
      lane.reset();
      guard.reset();
      thread.join();
    }
  } cleanup{gate, lane, work, worker};

  Callers callers(kCallers, io.get_executor(), *lane, gate);
  ASSERT_TRUE(gate.wait_started(1));
  ASSERT_TRUE(wait_for([&] { return lane->queued() == kCallers - 1; }));

  // stop() returns only once the running job is done: from another thread.
  std::thread stopper([&] { lane->stop(); });
  // The waiting callers resume with nothing while the first job still runs.
  const bool answered = wait_for([&] { return callers.done() == kCallers - 1; });
  const int started_meanwhile = gate.started();
  gate.open();
  stopper.join();
  ASSERT_TRUE(answered) << callers.done();
  EXPECT_EQ(started_meanwhile, 1);
  ASSERT_TRUE(wait_for([&] { return callers.done() == kCallers; }));
  int finished = 0;
  for (int i = 0; i < kCallers; ++i) {
    SCOPED_TRACE(i);
    finished += callers.outcome(i).value.has_value();
    EXPECT_TRUE(callers.outcome(i).on_own_strand);
  }
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(gate.started(), 1);

  // A stopped lane answers at once and runs nothing.
  Callers late(1, io.get_executor(), *lane, gate);
  ASSERT_TRUE(wait_for([&] { return late.done() == 1; }));
  EXPECT_FALSE(late.outcome(0).value);
  EXPECT_EQ(gate.started(), 1);
}

// The host ends with enables still deriving and waiting: the runtime's
// shutdown joins the lane without hanging, and the sanitizers see no
// coroutine left behind.
TEST(BlockingLane, TheRuntimeShutsDownWithJobsRunningAndWaiting) {
  LaneGate gate;
  std::optional<Callers> callers;
  auto runtime = Runtime::build().value();
  OpenOnExit open_on_exit{gate};
  callers.emplace(kJobs, runtime->executor(), runtime->blocking_lane(), gate);
  ASSERT_TRUE(gate.wait_started(1));
  ASSERT_TRUE(wait_for([&] { return runtime->blocking_lane().queued() == kJobs - 1; }));

  // The shutdown waits for the running job, which the gate holds: from
  // another thread, which the open gate lets finish.
  std::thread shutdown([&] { runtime.reset(); });
  gate.open();
  shutdown.join();
  EXPECT_EQ(gate.most_at_once(), 1);
}

}  // namespace
}  // namespace zentra::runtime
