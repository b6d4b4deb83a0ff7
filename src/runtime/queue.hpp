// Bounded multi-sender, single-receiver queue. Senders never block in
// `try_send` (a full or closed queue hands the item back); `send` waits for
// room. The queue closes for the receiver once the last sender is gone and the
// items are drained, and for senders once the receiver is gone.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/select.hpp"
#include "runtime/waker.hpp"

namespace zentra::runtime {

enum class SendFailure { full, closed };

template <class T>
struct SendError {
  SendFailure reason;
  T item;
};

namespace detail {
template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WakerList receiver_wakers;
  WakerList sender_wakers;
};
}  // namespace detail

template <class T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  QueueSender(const QueueSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  QueueSender& operator=(const QueueSender& other) {
    if (this != &other) *this = QueueSender(other);
    return *this;
  }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(QueueSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~QueueSender() { release(); }

  std::expected<void, SendError<T>> try_send(T item) {
    std::vector<WakerPtr> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive)
        return std::unexpected(SendError<T>{SendFailure::closed, std::move(item)});
      if (state_->items.size() >= state_->capacity) {
        return std::unexpected(SendError<T>{SendFailure::full, std::move(item)});
      }
      state_->items.push_back(std::move(item));
      wake = state_->receiver_wakers.collect();
    }
    WakerList::wake(wake);
    return {};
  }

  // Waits for room; false when the receiver is gone (the item is dropped).
  asio::awaitable<bool> send(T item) {
    for (;;) {
      auto sent = try_send(std::move(item));
      if (sent) co_return true;
      if (sent.error().reason == SendFailure::closed) co_return false;
      item = std::move(sent.error().item);
      co_await wait(Room(state_));
    }
  }

  std::size_t free_slots() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size() >= state_->capacity ? 0 : state_->capacity - state_->items.size();
  }
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  // Ready when a slot is free or the receiver is gone.
  class Room {
   public:
    using Output = bool;
    explicit Room(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
    std::optional<bool> poll() {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      if (state_->items.size() < state_->capacity) return true;
      return std::nullopt;
    }
    void arm(const WakerPtr& waker) {
      std::lock_guard lock(state_->mutex);
      state_->sender_wakers.add(waker);
    }

   private:
    std::shared_ptr<detail::QueueState<T>> state_;
  };

 private:
  void release() {
    if (!state_) return;
    std::vector<WakerPtr> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) wake = state_->receiver_wakers.collect();
    }
    WakerList::wake(wake);
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { close(); }

  enum class Empty { pending, closed };

  // An item, or why there is none: nothing yet, or closed (no sender left).
  std::expected<T, Empty> try_recv() {
    std::vector<WakerPtr> wake;
    std::optional<T> item;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->items.empty()) {
        return std::unexpected(state_->senders == 0 ? Empty::closed : Empty::pending);
      }
      item.emplace(std::move(state_->items.front()));
      state_->items.pop_front();
      wake = state_->sender_wakers.collect();
    }
    WakerList::wake(wake);
    return std::move(*item);
  }

  // A select branch yielding the next item, or nullopt once closed and drained.
  class Recv {
   public:
    using Output = std::optional<T>;
    explicit Recv(QueueReceiver* rx) : rx_(rx) {}
    std::optional<std::optional<T>> poll() {
      auto item = rx_->try_recv();
      if (item) return std::optional<T>(std::move(*item));
      // Built in place, not from an empty optional<T>: GCC 12 takes that trivial copy
      // for a read of the unset value (-Wmaybe-uninitialized).
      if (item.error() == Empty::closed) return std::make_optional<Output>();
      return std::nullopt;
    }
    void arm(const WakerPtr& waker) {
      std::lock_guard lock(rx_->state_->mutex);
      rx_->state_->receiver_wakers.add(waker);
    }

   private:
    QueueReceiver* rx_;
  };

  Recv recv() { return Recv(this); }

  // Stops accepting items; those already queued can still be received.
  void close() {
    if (!state_) return;
    std::vector<WakerPtr> wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      wake = state_->sender_wakers.collect();
    }
    WakerList::wake(wake);
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace zentra::runtime
