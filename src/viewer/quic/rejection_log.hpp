// Rejected QUIC connections in the host log, bounded: the first rejection of
// an interval is written in full, later ones are only counted and written as
// one summary line once the interval has passed, so no peer can fill the disk
// by failing handshakes. The QUIC accept loop owns one per endpoint.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zentra::viewer {

inline constexpr std::chrono::seconds kRejectionLogInterval{10};

class RejectionLog {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit RejectionLog(std::chrono::steady_clock::duration interval = kRejectionLogInterval)
      : interval_(interval) {}

  // The line to write for a rejection at `now`, or nothing when it is only
  // counted. Call `summary` first so a finished interval is written before.
  std::optional<std::string> rejected(std::string_view reason, TimePoint now);
  // The summary of the rejections counted in an interval that has ended by
  // `now`, once; nothing when none were held back or the interval still runs.
  std::optional<std::string> summary(TimePoint now);
  std::chrono::steady_clock::duration interval() const { return interval_; }

 private:
  std::chrono::steady_clock::duration interval_;
  std::optional<TimePoint> started_;  // the interval of the last written rejection
  std::size_t held_back_ = 0;
};

}  // namespace zentra::viewer
