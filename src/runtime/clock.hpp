// The one clock behind the runtime's own sleeps and deadlines. The host runs
// on the real steady clock; a test installs a virtual clock and advances it,
// so a 15 s rule or a 300 s refresh is tested without waiting for it. QUIC's
// timers (ngtcp2) and GStreamer's keep the real clock.
#pragma once

#include <chrono>
#include <memory>

#include "runtime/waker.hpp"

namespace zentra::runtime {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Wakes `waker` once now() has reached `deadline` (at once if it has). The
  // alarm is called off when the returned handle is dropped.
  [[nodiscard]] virtual std::shared_ptr<void> wake_at(TimePoint deadline,
                                                      const WakerPtr& waker) = 0;
};

// The installed clock: the real steady clock unless a test installed another.
Clock& clock();
inline TimePoint now() {
  return clock().now();
}

// Installs `replacement` for every later read (nullptr: the real clock
// again). For tests, before their tasks start and after they end.
void install_clock(Clock* replacement);

}  // namespace zentra::runtime
