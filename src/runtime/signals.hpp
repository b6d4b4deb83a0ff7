// The host's stop and change signals, and the wait that every back-off and
// periodic loop uses.
#pragma once

#include <cstdint>

#include "runtime/clock.hpp"
#include "runtime/watch.hpp"

namespace zentra::runtime {

// Host-wide stop signal; `run_host` keeps the only sender.
using ShutdownSender = WatchSender<bool>;
using ShutdownWatch = WatchReceiver<bool>;
// Stop signal of one network cycle; receivers react to any change or closure.
using NetworkStopSender = WatchSender<bool>;
using NetworkStopWatch = WatchReceiver<bool>;
// Generation counter bumped after each enable and unregister.
using RegistrationSender = WatchSender<std::uint64_t>;
using RegistrationWatch = WatchReceiver<std::uint64_t>;

inline void increment_registration(RegistrationSender& sender) {
  sender.send_modify([](std::uint64_t& generation) { ++generation; });
}

// True (stopped) when `stop` reports a change or closes before `duration`
// has passed on the runtime's clock, whatever the new value; false (slept)
// otherwise.
asio::awaitable<bool> sleep_or_shutdown(WatchReceiver<bool>& stop, Duration duration);

}  // namespace zentra::runtime
