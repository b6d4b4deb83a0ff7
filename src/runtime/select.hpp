// `select`: waits until one of its branches is ready and returns the first
// ready branch's output, as a variant over the branches' output types. The
// result is read by type (`std::holds_alternative`, `std::get_if`, a visit),
// never by position: the branches' outputs must be distinct types, and
// `named<Tag>(branch)` gives a branch a type of its own where two would share
// one (two watches, two awaitables of the same result).
//
// Branches are polled, never raced: on every wake-up they are looked at in
// turn, starting at a random branch, and only the branch that wins
// consumes anything. A branch that loses keeps its value (an unread queue item,
// an unseen watch version) for the next wait, which is what makes a select
// over queues and watches cancellation-safe.
//
// A branch is a type with `Output`, `std::optional<Output> poll()` (take the
// value if ready) and `void arm(const WakerPtr&)` (wake this waker whenever
// the branch may have become ready).
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <concepts>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/asio.hpp"
#include "runtime/waker.hpp"

namespace zentra::runtime {

template <class B>
concept Branch = requires(B& b, const WakerPtr& waker) {
  typename B::Output;
  { b.poll() } -> std::same_as<std::optional<typename B::Output>>;
  b.arm(waker);
};

// A random starting index in [0, n) for select's polling order. Not for secrets.
std::size_t select_start(std::size_t n);

// Whether no type occurs twice among Ts.
template <class... Ts>
inline constexpr bool distinct_types = true;
template <class T, class... Ts>
inline constexpr bool distinct_types<T, Ts...> =
    (!std::is_same_v<T, Ts> && ...) && distinct_types<Ts...>;

// A branch whose output is `Tag{output of the wrapped branch}`: the tag names
// which event happened and carries its value. Polling and arming pass through,
// so the wrapped branch keeps its cancellation safety.
template <class Tag, Branch B>
class NamedBranch {
 public:
  using Output = Tag;
  explicit NamedBranch(B branch) : branch_(std::move(branch)) {}

  std::optional<Tag> poll() {
    auto value = branch_.poll();
    if (!value) return std::nullopt;
    return Tag{std::move(*value)};
  }
  void arm(const WakerPtr& waker) { branch_.arm(waker); }

 private:
  B branch_;
};

// Names a branch: `select(named<Left>(a.changed()), named<Right>(b.changed()))`
// with `struct Left { WatchEvent event; };` and the like.
template <class Tag, Branch B>
NamedBranch<Tag, B> named(B branch) {
  static_assert(
      requires(typename B::Output value) { Tag{std::move(value)}; },
      "named<Tag>: Tag must be built as Tag{output}, so that it carries the branch's "
      "value (a struct with one member of the output type)");
  return NamedBranch<Tag, B>(std::move(branch));
}

template <Branch... Bs>
asio::awaitable<std::variant<typename Bs::Output...>> select(Bs... branches) {
  static_assert(distinct_types<typename Bs::Output...>,
                "select: two branches have the same output type, so the result could only be "
                "read by position; give them names of their own with runtime::named<Tag>(branch)");
  using Result = std::variant<typename Bs::Output...>;
  constexpr std::size_t kCount = sizeof...(Bs);
  std::tuple<Bs...> tuple(std::move(branches)...);
  std::optional<Result> result;
  auto poll_one = [&]<std::size_t I>() {
    if (result) return;
    if (auto value = std::get<I>(tuple).poll())
      result.emplace(std::in_place_index<I>, std::move(*value));
  };
  auto poll_index = [&]<std::size_t... Is>(std::size_t index, std::index_sequence<Is...>) {
    ((index == Is ? poll_one.template operator()<Is>() : void()), ...);
  };
  auto poll_all = [&] {
    const std::size_t start = select_start(kCount);
    for (std::size_t k = 0; k < kCount && !result; ++k) {
      poll_index((start + k) % kCount, std::make_index_sequence<kCount>());
    }
  };
  // A branch that is ready at once needs no waker: the common case of a busy
  // loop (a queue with items waiting) costs no allocation or registration.
  poll_all();
  if (result) co_return std::move(*result);

  auto waker = std::make_shared<Waker>(co_await asio::this_coro::executor);
  std::apply([&](auto&... b) { (b.arm(waker), ...); }, tuple);
  for (;;) {
    // Polled again after arming: a change between the first poll and the
    // arming has woken nobody.
    poll_all();
    if (result) co_return std::move(*result);
    co_await waker->wait();
  }
}

// Waits for one branch and returns its output.
template <Branch B>
asio::awaitable<typename B::Output> wait(B branch) {
  auto result = co_await select(std::move(branch));
  co_return std::move(std::get<typename B::Output>(result));
}

// A branch around any awaitable: the awaitable starts when the select arms the
// branch and is cancelled if another branch wins. Its result is lost when it
// loses, so use it only for operations that can be abandoned (timers, connects,
// a read whose task owns the buffer). A loser is not waited for: tasks that
// use the caller's locals, or that must have ended before it goes on, run in a
// `race` (race.hpp) instead.
template <class T>
class AwaitBranch {
 public:
  using Output = T;
  explicit AwaitBranch(asio::awaitable<T> op)
      : op_(std::move(op)), state_(std::make_shared<State>()) {}
  AwaitBranch(AwaitBranch&&) = default;
  ~AwaitBranch() {
    if (state_ && state_->started) state_->cancel.emit(asio::cancellation_type::all);
  }

  std::optional<T> poll() {
    std::lock_guard lock(state_->mutex);
    if (state_->failure) std::rethrow_exception(std::exchange(state_->failure, nullptr));
    return std::exchange(state_->value, std::nullopt);
  }
  void arm(const WakerPtr& waker) {
    state_->started = true;
    asio::co_spawn(waker->executor(), std::move(op_),
                   asio::bind_cancellation_slot(
                       state_->cancel.slot(),
                       [s = state_, w = std::weak_ptr<Waker>(waker)](std::exception_ptr e, T v) {
                         {
                           std::lock_guard lock(s->mutex);
                           if (e)
                             s->failure = e;
                           else
                             s->value.emplace(std::move(v));
                         }
                         if (auto strong = w.lock()) strong->wake();
                       }));
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    std::exception_ptr failure;
    asio::cancellation_signal cancel;
    bool started = false;
  };
  asio::awaitable<T> op_;
  std::shared_ptr<State> state_;
};

}  // namespace zentra::runtime
