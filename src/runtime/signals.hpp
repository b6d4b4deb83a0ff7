// The host's stop and change signals, the stop watch as a select branch, and
// the wait that every back-off and periodic loop uses.
#pragma once

#include "runtime/clock.hpp"
#include "runtime/select.hpp"
#include "runtime/watch.hpp"

namespace zentra::runtime {

// Host-wide stop signal; `run_host` keeps the only sender.
using ShutdownSender = WatchSender<bool>;
using ShutdownWatch = WatchReceiver<bool>;

// The stop signal as a select branch, named so that it stays apart from the
// other watches of the same select: `std::holds_alternative<Stopped>(event)`.
struct Stopped {
  WatchEvent event;
};
inline NamedBranch<Stopped, WatchReceiver<bool>::Changed> stop_branch(WatchReceiver<bool>& stop) {
  return named<Stopped>(stop.changed());
}

// True (stopped) when `stop` reports a change or closes before `duration`
// has passed on the runtime's clock, whatever the new value; false (slept)
// otherwise.
asio::awaitable<bool> sleep_or_shutdown(WatchReceiver<bool>& stop, Duration duration);

}  // namespace zentra::runtime
