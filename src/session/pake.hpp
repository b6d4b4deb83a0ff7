// SPAKE2 over the Ed25519 group with explicit key confirmation, bound to the
// secure channel through both identities. The handshake plays side B (the
// host); the test viewer plays side A with the same functions. A wrong
// password, method or channel binding shows up as unequal confirmation tags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "session/channel_binding.hpp"

namespace zentra::session {

inline constexpr std::size_t kSpakeElementSize = 32;
inline constexpr std::size_t kSpakeMessageSize = 1 + kSpakeElementSize;
inline constexpr std::size_t kSpakePasswordSize = 32;
inline constexpr std::size_t kTagSize = 32;

inline constexpr std::uint8_t kSideA = 0x41;  // "A": the viewer
inline constexpr std::uint8_t kSideB = 0x42;  // "B": the host

using SpakeElement = base::ByteArray<kSpakeElementSize>;
using SpakeMessage = base::ByteArray<kSpakeMessageSize>;
using SpakePassword = std::span<const std::uint8_t, kSpakePasswordSize>;
using SpakeScalar = base::SecretArray<32>;

// Blinding elements: M for side A, N for side B (compressed encodings).
extern const SpakeElement kSpakeM;
extern const SpakeElement kSpakeN;

// "zentra/v1/viewer/" method "/" binding (51 bytes) and
// "zentra/v1/host/" method "/" binding (49 bytes).
base::Bytes viewer_identity(std::uint8_t method, const ChannelBinding& binding);
base::Bytes host_identity(std::uint8_t method, const ChannelBinding& binding);

// What one party keeps between sending its message and receiving the peer's.
// Move-only; the scalars and the password are wiped when it is dropped.
struct SpakeState {
  std::uint8_t side = kSideB;
  SpakeScalar x;
  base::SecretArray<kSpakePasswordSize> password;
  SpakeScalar p;
  base::Bytes id_a;
  base::Bytes id_b;
  SpakeElement own_element{};
  bool is_host = true;
};

struct SpakeStart {
  SpakeState state;
  SpakeMessage message{};
};

// The result of a finished exchange, from this party's point of view.
struct SpakeKeys {
  base::SecretArray<kTagSize> own_tag;
  base::SecretArray<kTagSize> peer_tag;
  base::SecretArray<kTagSize> session_key;
};

class PakeError {
 public:
  enum class Kind { Malformed, ConfirmationFailed };

  static PakeError malformed() { return PakeError(Kind::Malformed); }
  static PakeError confirmation_failed() { return PakeError(Kind::ConfirmationFailed); }

  Kind kind() const { return kind_; }
  std::string message() const;
  bool operator==(const PakeError&) const = default;

 private:
  explicit PakeError(Kind kind) : kind_(kind) {}
  Kind kind_;
};

// The host starts as side B, a viewer as side A.
SpakeStart spake_start(bool is_host, std::uint8_t method, SpakePassword password,
                       const ChannelBinding& binding);

// Checks the peer's 33-byte message (side byte, then a prime-order group
// element) and derives the tags and the session key.
std::expected<SpakeKeys, PakeError> spake_finish(SpakeState state, base::ByteView peer_message);

// Constant-time comparison of a received tag with the expected peer tag.
std::expected<void, PakeError> tags_equal(const SpakeKeys& keys, base::ByteView received);

}  // namespace zentra::session
