// What the invite handler decides for one invitation. The network service's
// handler produces it; the signalling client turns it into the reply.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>

namespace zentra::cloud {

namespace invite_outcome {
// Reach the host over QUIC at this address and port.
struct QuicEndpoint {
  std::array<std::uint8_t, 4> ipv4{};  // network order, as written in dotted decimal
  std::uint16_t port = 0;
  bool operator==(const QuicEndpoint&) const = default;
};
// The browser session's answer to the offer.
struct SdpAnswer {
  std::string sdp;
  bool operator==(const SdpAnswer&) const = default;
};
// The invitation is refused for this reason.
struct Reject {
  std::string reason;
  bool operator==(const Reject&) const = default;
};
}  // namespace invite_outcome

using InviteOutcome =
    std::variant<invite_outcome::QuicEndpoint, invite_outcome::SdpAnswer, invite_outcome::Reject>;

}  // namespace zentra::cloud
