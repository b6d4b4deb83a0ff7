// The PIN handshake of a browser session over its control data channel: each
// browser message one frame from the inbox, each reply one frame in one binary
// message, the whole exchange within one deadline. The browser session runs it
// before it attaches to the agent hub.
#pragma once

#include <chrono>
#include <expected>

#include "runtime/asio.hpp"
#include "session/handshake.hpp"
#include "state/shared_host_state.hpp"
#include "viewer/web/web_control_channel.hpp"
#include "viewer/web/web_session.hpp"

namespace zentra::viewer {

// Success once the browser is authenticated and the replies are sent; else why
// the session must end. The store's lock is held for each step only.
asio::awaitable<std::expected<void, WebSessionError>> authenticate_data_channel(
    ControlChannel& control, state::SharedHostState& store, session::HandshakeConfig config,
    std::chrono::steady_clock::time_point deadline);

}  // namespace zentra::viewer
