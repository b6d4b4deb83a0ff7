// A stand-in for a long derivation on the blocking lane: each job it makes
// counts itself in, waits until the test opens the gate, and counts itself
// out, so a test decides when work ends and sees how much of it overlapped.
// With `wait_for`, the bounded wait for a condition another thread makes true.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace zentra::testing {

// Generous: only a failing test waits it out.
inline constexpr std::chrono::seconds kLaneTestLimit{60};

// Whether `ready` became true within `limit` (checked every millisecond).
inline bool wait_for(const std::function<bool()>& ready,
                     std::chrono::milliseconds limit = kLaneTestLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class LaneGate {
 public:
  // A job for BlockingLane::run that returns `value` once the gate is open.
  auto job(int value) {
    return [this, value] {
      std::unique_lock lock(mutex_);
      ++started_;
      ++running_;
      most_at_once_ = std::max(most_at_once_, running_);
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
      --running_;
      return value;
    };
  }

  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

  // Whether `count` jobs have started within the limit.
  bool wait_started(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kLaneTestLimit, [&] { return started_ >= count; });
  }

  int started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  int most_at_once() const {
    std::lock_guard lock(mutex_);
    return most_at_once_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int started_ = 0;
  int running_ = 0;
  int most_at_once_ = 0;
};

// Opens the gate when a test ends, whatever it found, so that stopping the
// lane never waits for a job the test left held.
struct OpenOnExit {
  LaneGate& gate;
  ~OpenOnExit() { gate.open(); }
};

}  // namespace zentra::testing
