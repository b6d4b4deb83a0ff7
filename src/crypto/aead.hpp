// AES-256-GCM through OpenSSL: authenticated encryption of a message with
// associated data under a 32-byte key and a 12-byte nonce the caller never
// reuses. The data-protection stand-in of the platform layer seals with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "base/secret.hpp"

namespace zentra::crypto {

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;

using AeadKey = base::SecretArray<kAeadKeySize>;
using AeadNonce = std::span<const std::uint8_t, kAeadNonceSize>;

// Writes the ciphertext of `plaintext`, then the tag, into `out`, which holds
// exactly plaintext.size() + kAeadTagSize bytes. False only when the library
// itself fails.
[[nodiscard]] bool aead_seal(const AeadKey& key, AeadNonce nonce, base::ByteView associated_data,
                             base::ByteView plaintext, std::span<std::uint8_t> out);

// Opens ciphertext-then-tag `sealed` into `out` (sealed.size() - kAeadTagSize
// bytes). False when the tag does not match (wrong key, nonce or associated
// data, or damaged bytes); `out` then holds nothing of use.
[[nodiscard]] bool aead_open(const AeadKey& key, AeadNonce nonce, base::ByteView associated_data,
                             base::ByteView sealed, std::span<std::uint8_t> out);

}  // namespace zentra::crypto
