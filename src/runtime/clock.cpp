#include "runtime/clock.hpp"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zentra::runtime {
namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }

  std::shared_ptr<void> wake_at(TimePoint deadline, const WakerPtr& waker) override {
    auto timer = std::make_shared<asio::steady_timer>(waker->executor(), deadline);
    timer->async_wait([t = timer, w = std::weak_ptr<Waker>(waker)](error_code ec) {
      if (ec) return;
      if (auto strong = w.lock()) strong->wake();
    });
    // The timer is cancelled on its own executor: the alarm may be dropped on
    // another thread than the one running the timer's handler.
    return std::shared_ptr<void>(nullptr, [timer](void*) {
      asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    });
  }
};

SteadyClock& steady_clock() {
  static SteadyClock instance;
  return instance;
}

std::atomic<Clock*> installed{nullptr};

}  // namespace

Clock& clock() {
  Clock* replacement = installed.load(std::memory_order_acquire);
  return replacement != nullptr ? *replacement : steady_clock();
}

void install_clock(Clock* replacement) {
  installed.store(replacement, std::memory_order_release);
}

}  // namespace zentra::runtime
