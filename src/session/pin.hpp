// The connection PIN: its rules, the Argon2id derivation of the secret `w`, and
// the stored verifier (salt, cost parameters, `w`). The host state keeps the
// verifier, the setup wizard creates it, and the handshake uses `w` as the
// key-exchange password of a PIN session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/secret.hpp"

namespace zentra::session {

inline constexpr std::size_t kPinMinLength = 6;
inline constexpr std::size_t kPinMaxLength = 12;
inline constexpr std::size_t kPinSaltSize = 16;
inline constexpr std::size_t kPinSecretSize = 32;

// Argon2id cost parameters.
struct KdfParams {
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t parallelism = 0;
  bool operator==(const KdfParams&) const = default;
};

// The parameters of every new verifier.
inline constexpr KdfParams kDefaultKdfParams{19456, 2, 1};

// Accepted bounds, all inclusive; they cap what a stored or supplied set can cost.
inline constexpr KdfParams kMinKdfParams{8192, 1, 1};
inline constexpr KdfParams kMaxKdfParams{262144, 10, 4};

using PinSalt = base::ByteArray<kPinSaltSize>;
using PinSecret = base::SecretArray<kPinSecretSize>;

// What the host keeps instead of the PIN. Move-only; `clone()` makes the
// explicit copy the handshake configuration needs. `w` is wiped when dropped.
struct PinVerifier {
  PinSalt salt{};
  KdfParams params;
  PinSecret w;

  PinVerifier clone() const { return PinVerifier{salt, params, w.clone()}; }
  bool operator==(const PinVerifier&) const = default;
};

class PinError {
 public:
  enum class Kind { Length, NonDigit, Weak, Kdf, BadParams };

  static PinError length() { return PinError(Kind::Length); }
  static PinError non_digit() { return PinError(Kind::NonDigit); }
  static PinError weak() { return PinError(Kind::Weak); }
  static PinError bad_params() { return PinError(Kind::BadParams); }
  static PinError kdf(std::string cause) { return PinError(Kind::Kdf, std::move(cause)); }

  Kind kind() const { return kind_; }
  // The failure text of the Argon2id computation; empty for the other kinds.
  const std::string& kdf_cause() const { return cause_; }
  std::string message() const;
  bool operator==(const PinError&) const = default;

 private:
  explicit PinError(Kind kind, std::string cause = {}) : kind_(kind), cause_(std::move(cause)) {}

  Kind kind_;
  std::string cause_;
};

std::string pin_error_display(const PinError& error);

// Length (in bytes), then digits, then the easily guessed forms.
std::expected<void, PinError> validate_pin(std::string_view pin);

// Argon2id (version 0x13) of the PIN's bytes under `salt` and `params`, 32 bytes.
// Checks length and digits (not weakness), then the parameter bounds.
std::expected<PinSecret, PinError> derive_pin_secret(std::string_view pin, base::ByteView salt,
                                                     const KdfParams& params);

// A new verifier with a fresh random salt and the default parameters.
std::expected<PinVerifier, PinError> create_pin_verifier(std::string_view pin);

}  // namespace zentra::session
