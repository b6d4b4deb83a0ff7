// The registration generation: a counter the setup wizard bumps after each
// enable and unregister, watched by the network service to start a new cycle
// with the new registration.
#pragma once

#include <cstdint>

#include "runtime/watch.hpp"

namespace zentra::state {

using RegistrationSender = runtime::WatchSender<std::uint64_t>;
using RegistrationWatch = runtime::WatchReceiver<std::uint64_t>;

inline void increment_registration(RegistrationSender& sender) {
  sender.send_modify([](std::uint64_t& generation) { ++generation; });
}

}  // namespace zentra::state
