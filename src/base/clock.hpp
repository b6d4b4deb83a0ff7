// Wall-clock time in whole Unix seconds, behind an interface so that the
// parts with timers and expiry checks can run on a test clock.
#pragma once

#include <atomic>
#include <cstdint>

namespace zentra::base {

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole seconds since 1970-01-01 UTC, truncated; 0 for a time before 1970.
  virtual std::uint64_t unix_now_secs() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::uint64_t unix_now_secs() const override;
};

// A clock that stands still until a test moves it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t now = 0) : now_(now) {}
  std::uint64_t unix_now_secs() const override { return now_.load(); }
  void set(std::uint64_t now) { now_.store(now); }
  void advance(std::uint64_t seconds) { now_.fetch_add(seconds); }

 private:
  std::atomic<std::uint64_t> now_;
};

// The system clock's current Unix seconds (0 before 1970).
std::uint64_t unix_seconds_now();

}  // namespace zentra::base
