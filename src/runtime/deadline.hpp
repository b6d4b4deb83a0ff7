// Sleeps and deadlines on the runtime's clock (runtime/clock.hpp).
//
// Which wait to use when:
// - a pause: `co_await sleep_for(d)` / `sleep_until(t)`;
// - a pause that a stop signal cuts short: `sleep_or_shutdown` (signals.hpp);
// - one event with a time limit: `wait_within(d, branch)` / `wait_before(t,
//   branch)`, nothing when the time ran out;
// - several events, a limit among them: `select(..., sleep_branch(d))` and
//   read the result by type (`Elapsed` is the time running out); branches
//   whose outputs share a type get names with `named<Tag>` (select.hpp), the
//   stop watch its own with `stop_branch` (signals.hpp).
// - several tasks (loops) of which the first to end ends the others:
//   `race` (race.hpp).
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/clock.hpp"
#include "runtime/select.hpp"

namespace zentra::runtime {

struct Elapsed {};

// A branch that becomes ready once the clock reaches its deadline.
class SleepBranch {
 public:
  using Output = Elapsed;
  explicit SleepBranch(TimePoint deadline) : deadline_(deadline) {}
  SleepBranch(SleepBranch&&) = default;
  SleepBranch& operator=(SleepBranch&&) = default;

  std::optional<Elapsed> poll() const {
    if (now() >= deadline_) return Elapsed{};
    return std::nullopt;
  }
  void arm(const WakerPtr& waker) { alarm_ = clock().wake_at(deadline_, waker); }
  TimePoint deadline() const { return deadline_; }

 private:
  TimePoint deadline_;
  std::shared_ptr<void> alarm_;
};

inline SleepBranch deadline_branch(TimePoint deadline) {
  return SleepBranch(deadline);
}
inline SleepBranch sleep_branch(Duration duration) {
  return SleepBranch(now() + duration);
}

inline asio::awaitable<void> sleep_until(TimePoint deadline) {
  co_await wait(deadline_branch(deadline));
}
inline asio::awaitable<void> sleep_for(Duration duration) {
  co_await wait(sleep_branch(duration));
}

// The output of `branch` if it is ready before `deadline`, else nothing (the
// branch then consumed nothing).
template <Branch B>
asio::awaitable<std::optional<typename B::Output>> wait_before(TimePoint deadline, B branch) {
  auto outcome = co_await select(std::move(branch), deadline_branch(deadline));
  if (std::holds_alternative<Elapsed>(outcome)) co_return std::nullopt;
  co_return std::move(std::get<typename B::Output>(outcome));
}

template <Branch B>
asio::awaitable<std::optional<typename B::Output>> wait_within(Duration timeout, B branch) {
  return wait_before(now() + timeout, std::move(branch));
}

// What is left of `deadline`, never negative.
inline Duration time_left(TimePoint deadline) {
  const TimePoint current = now();
  return deadline > current ? deadline - current : Duration::zero();
}

}  // namespace zentra::runtime
