// The signalling client: for one network-service cycle it keeps a WebSocket
// to the account server's signalling service, fetching a new ticket for every
// connection attempt, tracks which of the account's devices are online,
// answers every invitation through the injected invite handler, publishes its
// SignalStatus and reconnects with a growing back-off. Spawned once per cycle
// by the network service, which owns the invite handler and watches the status.
#pragma once

#include <functional>

#include "cloud/invite_outcome.hpp"
#include "cloud/outbound.hpp"
#include "cloud/server_api.hpp"
#include "cloud/signal_status.hpp"
#include "runtime/asio.hpp"
#include "runtime/logger.hpp"
#include "runtime/signals.hpp"
#include "runtime/watch.hpp"

namespace zentra::cloud {

// Decides the answer to one invitation; the message is lent for the call. The
// client awaits it inline, one invitation at a time, without racing the stop
// signal. It must not throw: every failure is a Reject.
using InviteHandler = std::function<asio::awaitable<InviteOutcome>(const Outbound& invite)>;

using SignalStatusSender = runtime::WatchSender<SignalStatus>;

// The task body. Ends when `stop` changes or closes (status `disconnected`),
// when the ticket request is refused with 401 (status `revoked`), or when no
// signalling address can be formed from the account server's base address
// (status `error`, then `disconnected`). Every input is dropped at the end.
asio::awaitable<void> signal_client_run(ServerApi api, InviteHandler handle_invite,
                                        SignalStatusSender status,
                                        runtime::WatchReceiver<bool> stop, runtime::Logger logger);

}  // namespace zentra::cloud
