// `race`: runs tasks side by side and returns the output of the first to
// finish; the others are cancelled, and every task has finished before the
// race returns, so the tasks may use the caller's locals by reference. It is
// how the host lets the first of several loops end the others (a
// connection's reader, writer and stop wait; a lookup and its timer).
//
// The tasks run on one strand: the caller's own when it runs on a strand,
// else a new one beside it. So no two tasks of a race ever run at the same
// time, even when the caller runs on the worker threads without a strand,
// and the winner cancels the others on that strand.
//
// As with `select`, the output is a variant read by type: the tasks' results
// must be distinct types, and `named<Tag>(task)` names a task whose result
// shares its type with another's or that has none (`Tag{}` for a void task).
//
// Errors are values: a task that ends with an exception (a fault, never an
// outcome) ends the race as a winner would, and the race returns its text as
// an error instead of throwing. A cancellation of the caller is passed on to
// every task, and the race returns once they have all finished.
//
// `select` (select.hpp) polls branches that consume nothing when they lose;
// `race` is for tasks that run until one of them ends.
#pragma once

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "runtime/asio.hpp"
#include "runtime/select.hpp"
#include "runtime/waker.hpp"

namespace zentra::runtime {

template <class... Ts>
using RaceOutcome = std::expected<std::variant<Ts...>, base::TextError>;

// A task whose result is `Tag{result}`, or `Tag{}` for a task without one.
template <class Tag, class T>
asio::awaitable<Tag> named(asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return Tag{};
  } else {
    co_return Tag{co_await std::move(task)};
  }
}

namespace detail {

// The strand a race's tasks share, for a caller running on `caller`.
asio::any_io_executor race_strand(const asio::any_io_executor& caller);
// The error a task's exception becomes.
base::TextError race_failure(const std::exception_ptr& failure);

// What the tasks of one race share with the waiting caller. The cancellation
// signals, which tasks are done and which one won are touched on the strand
// only; the outcome and the count of running tasks under the mutex.
template <class... Ts>
class RaceState : public std::enable_shared_from_this<RaceState<Ts...>> {
 public:
  static constexpr std::size_t kCount = sizeof...(Ts);

  RaceState(asio::any_io_executor strand, WakerPtr waker)
      : strand_(std::move(strand)), waker_(std::move(waker)) {}

  // Spawns the tasks, on the strand: a task runs there up to its first wait
  // at once, and one that ends before the others are spawned must still
  // cancel them.
  void start(asio::awaitable<Ts>... tasks) {
    asio::dispatch(strand_, [self = this->shared_from_this(),
                             pending = std::make_tuple(std::move(tasks)...)]() mutable {
      [&]<std::size_t... Is>(std::index_sequence<Is...>) {
        (self->template spawn<Is>(std::move(std::get<Is>(pending))), ...);
      }(std::index_sequence_for<Ts...>());
    });
  }

  bool finished() {
    std::lock_guard lock(mutex_);
    return running_ == 0;
  }

  // Cancels every task still running; safe from any thread.
  void cancel_all() {
    asio::dispatch(strand_, [self = this->shared_from_this()] { self->cancel_others(kCount); });
  }

  RaceOutcome<Ts...> take_outcome() {
    std::lock_guard lock(mutex_);
    return std::move(*outcome_);
  }

 private:
  template <std::size_t I, class T>
  static asio::awaitable<void> run(std::shared_ptr<RaceState> self, asio::awaitable<T> task) {
    self->settle(
        I, RaceOutcome<Ts...>(std::in_place, std::in_place_index<I>, co_await std::move(task)));
  }

  template <std::size_t I>
  void spawn(asio::awaitable<std::tuple_element_t<I, std::tuple<Ts...>>> task) {
    asio::co_spawn(strand_, run<I>(this->shared_from_this(), std::move(task)),
                   asio::bind_cancellation_slot(
                       cancels_[I].slot(), [self = this->shared_from_this()](std::exception_ptr e) {
                         if (e) self->settle(I, std::unexpected(race_failure(e)));
                         self->done(I);
                       }));
    if (winner_ && *winner_ != I) cancels_[I].emit(asio::cancellation_type::all);
  }

  // On the strand: the first task to end decides the outcome and cancels
  // the others.
  void settle(std::size_t index, RaceOutcome<Ts...> outcome) {
    {
      std::lock_guard lock(mutex_);
      if (outcome_) return;
      outcome_.emplace(std::move(outcome));
    }
    winner_ = index;
    cancel_others(index);
  }

  // On the strand: cancels every task but `spared` that has not ended yet.
  void cancel_others(std::size_t spared) {
    for (std::size_t i = 0; i < kCount; ++i) {
      if (i != spared && !done_[i]) cancels_[i].emit(asio::cancellation_type::all);
    }
  }

  // On the strand, once task `index` has ended and let go of everything.
  void done(std::size_t index) {
    done_[index] = true;
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    waker_->wake();
  }

  asio::any_io_executor strand_;
  WakerPtr waker_;
  std::array<asio::cancellation_signal, kCount> cancels_;
  std::array<bool, kCount> done_{};
  std::optional<std::size_t> winner_;
  std::mutex mutex_;
  std::optional<RaceOutcome<Ts...>> outcome_;
  std::size_t running_ = kCount;
};

}  // namespace detail

template <class... Ts>
asio::awaitable<RaceOutcome<Ts...>> race(asio::awaitable<Ts>... tasks) {
  static_assert(sizeof...(Ts) > 0, "race: at least one task");
  static_assert((!std::is_void_v<Ts> && ...),
                "race: a task without a result needs a name: runtime::named<Tag>(task)");
  static_assert(distinct_types<Ts...>,
                "race: two tasks have the same result type, so the outcome could only be read by "
                "position; give them names of their own with runtime::named<Tag>(task)");
  const auto caller = co_await asio::this_coro::executor;
  auto waker = std::make_shared<Waker>(caller);
  auto state = std::make_shared<detail::RaceState<Ts...>>(detail::race_strand(caller), waker);
  state->start(std::move(tasks)...);
  // Until every task has ended, a cancellation of the caller is passed on to
  // them rather than thrown here: they may still use the caller's locals.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!state->finished()) {
    if (!co_await waker->wait_unless_cancelled()) state->cancel_all();
  }
  co_await asio::this_coro::throw_if_cancelled(throwing);
  co_return state->take_outcome();
}

}  // namespace zentra::runtime
