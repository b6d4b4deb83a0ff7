// How long the signalling client waits before its next connection attempt,
// by the number of failed attempts in a row, and the stoppable wait itself.
#pragma once

#include <chrono>
#include <cstdint>

#include "runtime/asio.hpp"
#include "runtime/signals.hpp"

namespace zentra::cloud {

// 2 s for attempts 0 and 1, then doubling per attempt up to 60 s.
std::chrono::seconds signal_backoff(std::uint32_t attempt);

// Waits `delay` unless `stop` changes or closes first; true when stopped.
asio::awaitable<bool> signal_backoff_sleep(std::chrono::seconds delay,
                                           runtime::WatchReceiver<bool>& stop);

}  // namespace zentra::cloud
