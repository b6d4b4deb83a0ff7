// The setup wizard serves only the user the host runs as. Another user of the
// same computer can reach the loopback port and send whatever headers a
// browser would, so the page's own checks cannot keep them from changing the
// PIN or switching sharing off: the accept loop asks who owns the peer's
// socket before a connection takes a place, and refuses everyone else.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "platform/peer_owner.hpp"
#include "runtime/asio.hpp"
#include "setup/setup_response.hpp"

namespace zentra::setup {

// The uid owning the peer's socket of an accepted connection.
using PeerOwner = std::function<std::expected<std::uint32_t, platform::PeerOwnerError>(
    const asio::ip::tcp::socket&)>;

// The kernel's record, from the connection's two endpoints.
std::expected<std::uint32_t, platform::PeerOwnerError> system_peer_owner(
    const asio::ip::tcp::socket& stream);

struct PeerRefusal {
  SetupResponse reply;  // 403, saying why
  std::string reason;   // for the log
};

// Why the connection is refused; nothing when its peer runs as the host's own
// user (the effective uid). Root is another user too: a service running as
// root has no business driving one user's wizard.
std::optional<PeerRefusal> refuse_other_users(const asio::ip::tcp::socket& stream,
                                              const PeerOwner& owner_of);

}  // namespace zentra::setup
