// The accept loop of one QUIC endpoint: takes each admitted viewer from the
// endpoint and starts its session as a task of its own, until the network
// cycle stops or the endpoint closes, then closes the endpoint. The network
// service runs one per endpoint (loopback, and LAN when enabled).
#pragma once

#include "runtime/asio.hpp"
#include "state/shared_host_state.hpp"
#include "transport/endpoint.hpp"
#include "viewer/network_stop.hpp"
#include "viewer/quic/quic_session.hpp"

namespace zentra::viewer {

inline constexpr const char* kEndpointCloseReason = "host shutdown";

// Sessions run on strands of the loop's executor; they are not awaited and
// their number is not limited here. Closing the endpoint at the end closes
// every connection still open on it.
asio::awaitable<void> quic_accept_loop(transport::ServerEndpoint endpoint, QuicSessionShared shared,
                                       NetworkStopWatch stop);

// The network service's form: the sessions share the store, directory, hub,
// SAS callback and logger given here, with the production timings.
asio::awaitable<void> quic_accept_loop(runtime::Logger logger, transport::ServerEndpoint endpoint,
                                       state::HostStateHandle store, ViewerDirectory directory,
                                       std::shared_ptr<AgentHub> hub, platform::SasCallback sas,
                                       NetworkStopWatch stop);

}  // namespace zentra::viewer
