// SHA-256 through OpenSSL, whole or incremental (for streamed input such as a
// download). Used by the channel binding and SPAKE2 of the viewer handshake,
// HMAC and HKDF users, and anything that checks a file's digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"

namespace zentra::crypto {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = base::ByteArray<kSha256Size>;

// Incremental SHA-256 over several pieces.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  Sha256& update(base::ByteView bytes);
  Sha256Digest finish();
  // Writes the digest straight into `out`, for digests that are secret.
  void finish(std::span<std::uint8_t, kSha256Size> out);

 private:
  void* ctx_;
};

Sha256Digest sha256(base::ByteView bytes);

}  // namespace zentra::crypto
