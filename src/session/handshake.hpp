// The host side of the viewer authentication handshake: a synchronous state
// machine that the QUIC and browser sessions feed one viewer message at a
// time. It chooses pairing or PIN, enforces the global PIN lock-out, runs the
// channel-bound key exchange with confirmation, and reaches the stored state
// only through HandshakeEnv. `grant_pairing` answers a pairing request after a
// PIN session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "proto/messages.hpp"
#include "session/auth_error.hpp"
#include "session/channel_binding.hpp"
#include "session/handshake_env.hpp"
#include "session/lockout.hpp"
#include "session/pake.hpp"
#include "session/pin.hpp"

namespace zentra::session {

// The version text both sessions announce in HelloAck.
inline constexpr std::string_view kHandshakeHostVersion = "0.1.0";
inline constexpr std::uint32_t kProtocolVersion = 1;
// Limit, in characters, of the cleaned display name and client version.
inline constexpr std::size_t kViewerTextLimit = 64;
// Largest frame body a viewer may send before it has authenticated. Every
// handshake message is a few hundred bytes (a Hello's texts are cut to 64
// characters anyway); the framing limit is for the session's data, and an
// unauthenticated viewer must not make the host hold megabytes.
inline constexpr std::uint64_t kMaxHandshakeFrameBody = 65'536;

struct HandshakeConfig {
  std::string host_device_id;
  std::string host_display_name;
  std::string host_version;
  // When present, the Hello's viewer_device_id must equal it byte for byte.
  std::optional<std::string> expected_viewer_device_id;
  std::optional<PinVerifier> pin_verifier;
  std::optional<PinVerifier> support_verifier;
  ChannelBinding binding{};
  // The viewer policy unless a caller (a test) chooses another: a forgotten
  // setting must not switch the lock-out off.
  LockoutPolicy lockout_policy = kViewerLockoutPolicy;
};

// What the handshake learned about the viewer from its Hello.
struct ViewerFacts {
  std::string viewer_device_id;     // as received
  std::string viewer_display_name;  // cleaned
  std::string client_version;       // cut to 64 characters
  std::int32_t kind = 0;
};

struct SessionInfo {
  std::string viewer_device_id;
  std::string viewer_display_name;
  std::string client_version;
  std::int32_t kind = 0;
  base::SecretArray<kTagSize> session_key;
  std::int32_t method = 0;
};

// The result of one step. Every alternative but SupportAuthenticated carries
// replies to send to the viewer in order.
struct HandshakeOutcome {
  struct Continue {
    std::vector<proto::Envelope> replies;
  };
  struct Authenticated {
    std::vector<proto::Envelope> replies;
    SessionInfo info;
  };
  // A support code was confirmed; a consent step would have to follow.
  struct SupportAuthenticated {
    std::string viewer_device_id;
    std::string viewer_display_name;
    std::string client_version;
    std::int32_t method = 0;
  };
  struct Fail {
    std::vector<proto::Envelope> replies;
    AuthError error;
  };

  std::variant<Continue, Authenticated, SupportAuthenticated, Fail> value;

  // Moves the replies out of this outcome (none for SupportAuthenticated).
  std::vector<proto::Envelope> take_replies();
};

class HostHandshake {
 public:
  enum class StateName { AwaitHello, AwaitSpake, AwaitConfirm, Established, Finished };

  explicit HostHandshake(HandshakeConfig config);

  const HandshakeConfig& config() const { return config_; }
  StateName state_name() const;

 private:
  friend HandshakeOutcome handshake_step(HostHandshake& handshake, proto::Envelope message,
                                         HandshakeEnv& env);

  struct AwaitHello {};
  struct AwaitSpake {
    SpakeState spake;
    base::Bytes pairing_id;
    ViewerFacts facts;
    std::int32_t method = 0;
    std::uint32_t remaining = 0;
  };
  struct AwaitConfirm {
    base::Bytes pairing_id;
    ViewerFacts facts;
    SpakeKeys keys;
    std::int32_t method = 0;
    std::uint32_t remaining = 0;
  };
  struct Established {
    ViewerFacts facts;
    SpakeKeys keys;
  };
  struct Finished {};
  using State = std::variant<AwaitHello, AwaitSpake, AwaitConfirm, Established, Finished>;

  HandshakeOutcome on_hello(proto::Envelope& message, HandshakeEnv& env);
  HandshakeOutcome on_spake(AwaitSpake state, proto::Envelope& message);
  HandshakeOutcome on_confirm(AwaitConfirm state, proto::Envelope& message, HandshakeEnv& env);

  HandshakeConfig config_;
  State state_;
};

// Feeds one viewer message to the handshake; never fails otherwise, every
// problem is a Fail outcome. The caller holds the host-state lock around it.
HandshakeOutcome handshake_step(HostHandshake& handshake, proto::Envelope message,
                                HandshakeEnv& env);

// Answers a viewer's pairing request after authentication: an AuthMessage
// with a pairing_grant, whose fields are empty when no pairing was made (not a
// PIN session, no viewer device id, or the save failed; the pairing list is
// then left exactly as it was).
struct GrantedPairing {
  proto::Envelope reply;
  // Why the pairing was not kept, when saving it failed (for the log).
  std::optional<base::TextError> save_error;
};
GrantedPairing grant_pairing(std::int32_t method, std::string_view viewer_device_id,
                             std::string_view label, HandshakeEnv& env);

}  // namespace zentra::session
