// An operation whose result outlives a `select` it loses. An AwaitBranch is
// cancelled when another branch wins, and a result it had already received
// (an accepted connection, say) is dropped with it. A KeptOperation starts
// its awaitable once, at the first select that waits on it, and lets it run
// on across selects until one of them takes the result; only the owner's end
// cancels it.
//
//   std::optional<KeptOperation<Socket>> accepting;
//   for (;;) {
//     if (!accepting) accepting.emplace(accept_one(listener));
//     auto event = co_await select(accepting->branch(), deadline_branch(due));
//     if (auto* socket = std::get_if<Socket>(&event)) { accepting.reset(); ... }
//   }
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/asio.hpp"
#include "runtime/waker.hpp"

namespace zentra::runtime {

template <class T>
class KeptOperation {
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    std::exception_ptr failure;
    std::weak_ptr<Waker> waker;  // the select waiting now, if any
    asio::cancellation_signal cancel;
  };

 public:
  explicit KeptOperation(asio::awaitable<T> op)
      : op_(std::move(op)), state_(std::make_shared<State>()) {}
  KeptOperation(const KeptOperation&) = delete;
  KeptOperation& operator=(const KeptOperation&) = delete;
  ~KeptOperation() {
    // The signal is emitted on the owner's side only; the completion reads
    // nothing of it, so a cancellation racing a completion is harmless.
    if (started_) state_->cancel.emit(asio::cancellation_type::all);
  }

  // A branch for one select; the operation stays with this object.
  class Branch {
   public:
    using Output = T;
    explicit Branch(KeptOperation& owner) : owner_(&owner) {}

    std::optional<T> poll() {
      State& s = *owner_->state_;
      std::lock_guard lock(s.mutex);
      if (s.failure) std::rethrow_exception(std::exchange(s.failure, nullptr));
      return std::exchange(s.value, std::nullopt);
    }
    void arm(const WakerPtr& waker) {
      {
        std::lock_guard lock(owner_->state_->mutex);
        owner_->state_->waker = waker;
      }
      if (!owner_->started_) owner_->start(waker->executor());
    }

   private:
    KeptOperation* owner_;
  };

  Branch branch() { return Branch(*this); }

 private:
  void start(const asio::any_io_executor& executor) {
    started_ = true;
    asio::co_spawn(executor, std::move(op_),
                   asio::bind_cancellation_slot(state_->cancel.slot(),
                                                [s = state_](std::exception_ptr e, T v) {
                                                  std::shared_ptr<Waker> waker;
                                                  {
                                                    std::lock_guard lock(s->mutex);
                                                    if (e)
                                                      s->failure = e;
                                                    else
                                                      s->value.emplace(std::move(v));
                                                    waker = s->waker.lock();
                                                  }
                                                  if (waker) waker->wake();
                                                }));
  }

  asio::awaitable<T> op_;
  std::shared_ptr<State> state_;
  bool started_ = false;
};

}  // namespace zentra::runtime
