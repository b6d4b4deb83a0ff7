// The stop signal of one network cycle: the network service keeps the sender
// and ends the cycle by a change or by dropping it; the QUIC accept loop and
// every viewer session of the cycle watch it and react to any change or
// closure.
#pragma once

#include "runtime/watch.hpp"

namespace zentra::viewer {

using NetworkStopSender = runtime::WatchSender<bool>;
using NetworkStopWatch = runtime::WatchReceiver<bool>;

}  // namespace zentra::viewer
