// The setup wizard's loopback HTTP server: `run_host` binds the listener on
// 127.0.0.1 with a port of the system's choice, builds the SetupContext and
// runs `setup_accept_loop` until the host stops. One request per connection,
// each connection served by its own task; every reply ends the connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "runtime/asio.hpp"
#include "runtime/clock.hpp"
#include "runtime/signals.hpp"
#include "setup/peer_user.hpp"
#include "setup/setup_context.hpp"

namespace zentra::setup {

// Connections open at the same time, so a flood of idle connections cannot
// pile up tasks. A connection beyond them takes the place of the oldest one
// whose request has not arrived (see ConnectionTable), and is closed at once
// only when every request is being answered. The page needs a handful
// (status polls, sign-in, actions).
inline constexpr std::size_t kMaxSetupConnections = 64;
// The time a client has to deliver its whole request.
inline constexpr auto kSetupReadTimeout = std::chrono::seconds(10);
// After a newcomer took a waiting connection's place, the next accept waits
// this long: a process that opens each connection again the moment it is
// closed then needs a second to turn a full table over, which leaves a
// browser's connection ample time to deliver its request before its place
// is the oldest. The next one in the queue (the browser's) waits only this.
inline constexpr auto kEvictionPause = std::chrono::milliseconds(15);

struct SetupServerLimits {
  std::size_t max_connections = kMaxSetupConnections;
  runtime::Duration read_timeout = kSetupReadTimeout;
  runtime::Duration eviction_pause = kEvictionPause;
  // Who owns a connection's peer socket: the kernel's record (tests name
  // the owner). Only the host's own user is served.
  PeerOwner peer_owner = system_peer_owner;
};

// Accepts connections until `shutdown` changes or closes. Each connection is
// served on its own strand of `connection_executor` (the runtime's workers);
// accept errors are dropped and accepting goes on. A connection from another
// user, or whose user cannot be found, is answered 403 at once, unread and
// without taking a place (what it sends is then taken and dropped until it
// closes, within the read limits, so that the 403 is not lost to a reset);
// the refusals are logged, bounded.
asio::awaitable<void> setup_accept_loop(asio::ip::tcp::acceptor& listener,
                                        std::shared_ptr<SetupContext> context,
                                        runtime::ShutdownWatch shutdown,
                                        asio::any_io_executor connection_executor,
                                        SetupServerLimits limits = {});

}  // namespace zentra::setup
