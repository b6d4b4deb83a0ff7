// Refused connections in the host log, bounded: the first refusal of an
// interval is written in full, later ones are only counted and written as
// one summary line once the interval has passed, so no peer can fill the disk
// by failing handshakes or connecting again and again. The QUIC accept loop
// owns one per endpoint, the setup server one for its listener.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zentra::runtime {

inline constexpr std::chrono::seconds kRejectionLogInterval{10};

class RejectionLog {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // `component` starts each line ("quic", "setup").
  explicit RejectionLog(std::string_view component,
                        std::chrono::steady_clock::duration interval = kRejectionLogInterval)
      : component_(component), interval_(interval) {}

  // The line to write for a rejection at `now`, or nothing when it is only
  // counted. Call `summary` first so a finished interval is written before.
  std::optional<std::string> rejected(std::string_view reason, TimePoint now);
  // The summary of the rejections counted in an interval that has ended by
  // `now`, once; nothing when none were held back or the interval still runs.
  std::optional<std::string> summary(TimePoint now);
  // When the held-back rejections' summary is due; nothing when none are.
  std::optional<TimePoint> summary_due() const;
  std::chrono::steady_clock::duration interval() const { return interval_; }

 private:
  std::string component_;
  std::chrono::steady_clock::duration interval_;
  std::optional<TimePoint> started_;  // the interval of the last written rejection
  std::size_t held_back_ = 0;
};

}  // namespace zentra::runtime
