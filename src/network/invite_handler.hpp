// The answer to one invitation the signalling client received: a browser
// ("webrtc") gets the SDP answer of a new browser session, any other viewer
// the host's EasyTier address and the loopback QUIC port, and an invitation
// that cannot be served a refusal with a short reason. Called by the
// signalling client, one invitation at a time.
#pragma once

#include <string_view>

#include "cloud/invite_outcome.hpp"
#include "cloud/outbound.hpp"
#include "cloud/signal_client.hpp"
#include "network/invite_context.hpp"
#include "runtime/asio.hpp"

namespace zentra::network {

inline constexpr std::string_view kRejectPinNotSet = "host_pin_not_set";
inline constexpr std::string_view kRejectMissingOffer = "missing browser SDP offer";
inline constexpr std::string_view kRejectSetupFailed = "browser session setup failed";
inline constexpr std::string_view kRejectEtNotReady = "host_et_not_ready";
inline constexpr std::string_view kBrowserTransport = "webrtc";

// "host busy": no browser-session slot of the cycle is free.
std::string_view host_busy_reason();

// Never fails: every failure is a Reject. Holds the host-state lock only for
// the PIN test; a browser permit either moves into the started session or is
// free again before the answer is returned.
asio::awaitable<cloud::InviteOutcome> handle_invite(const InviteContext& context,
                                                    const cloud::Outbound& invite);

// The signalling client's handler over a context shared with it (the client
// may outlive the cycle's frame).
cloud::InviteHandler box_handle_invite(std::shared_ptr<const InviteContext> context);

}  // namespace zentra::network
