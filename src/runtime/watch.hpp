// Watch channel: one current value with a version. Each receiver remembers
// the last version it has seen (a copied receiver starts from its source's);
// `changed()` is ready, and marks the newest version seen, when an unseen
// version exists, and reports `closed` once the sender is gone. Reading the
// value never marks it seen.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/select.hpp"
#include "runtime/waker.hpp"

namespace zentra::runtime {

enum class WatchEvent { changed, closed };

template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  WakerList wakers;
};
}  // namespace detail

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  // Replaces the value and notifies every receiver, whether or not any exists.
  void send(T value) {
    send_modify([&](T& current) { current = std::move(value); });
  }
  template <class F>
  void send_modify(F&& modify) {
    std::vector<WakerPtr> wake;
    {
      std::lock_guard lock(state_->mutex);
      modify(state_->value);
      ++state_->version;
      wake = state_->wakers.collect();
    }
    WakerList::wake(wake);
  }
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
  }

 private:
  void close() {
    if (!state_) return;
    std::vector<WakerPtr> wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
      wake = state_->wakers.collect();
    }
    WakerList::wake(wake);
    state_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }
  void mark_seen() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
  }

  class Changed {
   public:
    using Output = WatchEvent;
    explicit Changed(WatchReceiver* rx) : rx_(rx) {}
    std::optional<WatchEvent> poll() {
      auto& s = *rx_->state_;
      std::lock_guard lock(s.mutex);
      if (s.version != rx_->seen_) {
        rx_->seen_ = s.version;
        return WatchEvent::changed;
      }
      if (!s.sender_alive) return WatchEvent::closed;
      return std::nullopt;
    }
    void arm(const WakerPtr& waker) {
      std::lock_guard lock(rx_->state_->mutex);
      rx_->state_->wakers.add(waker);
    }

   private:
    WatchReceiver* rx_;
  };

  // A select branch; the receiver must outlive the wait.
  Changed changed() { return Changed(this); }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> rx(state, 0);
  return {WatchSender<T>(std::move(state)), std::move(rx)};
}

}  // namespace zentra::runtime
