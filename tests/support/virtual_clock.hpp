// A virtual clock for tests: installed for the runtime's sleeps and deadlines
// while it lives, it moves only when the test advances it, and wakes the
// sleeps whose deadline the new time has reached. No test waits out a period
// in real time.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/clock.hpp"

namespace zentra::testing {

class VirtualClock final : public runtime::Clock {
 public:
  VirtualClock() : now_(std::chrono::steady_clock::now()) { runtime::install_clock(this); }
  ~VirtualClock() override { runtime::install_clock(nullptr); }
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  runtime::TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  std::shared_ptr<void> wake_at(runtime::TimePoint deadline,
                                const runtime::WakerPtr& waker) override {
    auto alarm = std::make_shared<Alarm>(Alarm{deadline, waker});
    {
      std::lock_guard lock(mutex_);
      if (deadline > now_) {
        std::erase_if(alarms_, [](const auto& a) { return a.expired(); });
        alarms_.push_back(alarm);
        return alarm;
      }
    }
    waker->wake();
    return alarm;
  }

  // Moves time forward by `step` and wakes every sleep now due.
  void advance(runtime::Duration step) {
    std::vector<std::shared_ptr<Alarm>> due;
    {
      std::lock_guard lock(mutex_);
      now_ += step;
      for (auto it = alarms_.begin(); it != alarms_.end();) {
        auto alarm = it->lock();
        if (!alarm || alarm->deadline <= now_) {
          if (alarm) due.push_back(std::move(alarm));
          it = alarms_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& alarm : due)
      alarm->waker->wake();
  }

  // Sleeps currently waiting for a later time; lets a test see that a task
  // has reached its sleep before it advances the clock.
  std::size_t sleepers() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(alarms_.begin(), alarms_.end(), [](const auto& a) { return !a.expired(); }));
  }

  // Whether a sleep waits for exactly `deadline`: tells one task's sleep from
  // the others' when several are armed.
  bool sleeps_until(runtime::TimePoint deadline) const {
    std::lock_guard lock(mutex_);
    return std::any_of(alarms_.begin(), alarms_.end(), [&](const auto& a) {
      auto alarm = a.lock();
      return alarm && alarm->deadline == deadline;
    });
  }

 private:
  struct Alarm {
    runtime::TimePoint deadline;
    runtime::WakerPtr waker;
  };

  mutable std::mutex mutex_;
  runtime::TimePoint now_;
  std::vector<std::weak_ptr<Alarm>> alarms_;
};

}  // namespace zentra::testing
