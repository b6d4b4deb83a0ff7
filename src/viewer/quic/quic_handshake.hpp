// The handshake of a QUIC viewer session: the control stream as the handshake
// loop's channel (each message within its own limit from the last replies
// written, the cycle's stop watched) and the session's answer to each way the
// handshake stops (its log line, or a Bye, or finishing the send half). The
// QUIC viewer session runs it between accepting the control stream and the
// relay.
#pragma once

#include <optional>
#include <string>

#include "runtime/asio.hpp"
#include "session/handshake.hpp"
#include "viewer/network_stop.hpp"
#include "viewer/quic/quic_link.hpp"
#include "viewer/quic/quic_session.hpp"

namespace zentra::viewer {

// The viewer's session facts once it is authenticated; nothing when the
// session is over (what it was told and what was logged is done by then).
// `viewer_id` is the directory's device id of the viewer, for the log.
asio::awaitable<std::optional<session::SessionInfo>> authenticate_quic_viewer(
    QuicControlStream& stream, const QuicSessionShared& shared, NetworkStopWatch& stop,
    const std::string& viewer_id, session::HandshakeConfig config);

}  // namespace zentra::viewer
