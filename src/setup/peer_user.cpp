#include "setup/peer_user.hpp"

#include <string_view>

#include "platform/local_socket.hpp"

namespace zentra::setup {
namespace {

constexpr std::string_view kOtherUserText =
    "forbidden: the setup wizard serves only the user it runs as";
constexpr std::string_view kUnknownUserText =
    "forbidden: the user of this connection could not be found";

SetupResponse refusal_reply(std::string_view text) {
  return SetupResponse{status::kForbidden, content_type::kText, std::string(text)};
}

}  // namespace

std::expected<std::uint32_t, platform::PeerOwnerError> system_peer_owner(
    const asio::ip::tcp::socket& stream) {
  error_code local_error;
  error_code remote_error;
  const auto ours = stream.local_endpoint(local_error);
  const auto peer = stream.remote_endpoint(remote_error);
  if (local_error || remote_error) {
    return std::unexpected(platform::PeerOwnerError(
        "the connection's addresses: " + (local_error ? local_error : remote_error).message()));
  }
  return platform::loopback_peer_owner(ours, peer);
}

std::optional<PeerRefusal> refuse_other_users(const asio::ip::tcp::socket& stream,
                                              const PeerOwner& owner_of) {
  const auto owner = owner_of(stream);
  if (!owner) {
    return PeerRefusal{refusal_reply(kUnknownUserText),
                       "its user could not be found: " + owner.error().message()};
  }
  const std::uint32_t own = platform::effective_uid();
  if (*owner == own) return std::nullopt;
  return PeerRefusal{refusal_reply(kOtherUserText), "from uid " + std::to_string(*owner) +
                                                        ", not the host's user (uid " +
                                                        std::to_string(own) + ")"};
}

}  // namespace zentra::setup
