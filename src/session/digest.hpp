// SHA-256, HMAC-SHA256 and HKDF-SHA256 through OpenSSL, for the channel
// binding and the key exchange of the viewer handshake. Failures of the library
// itself (allocation) abort: none of these can fail on their input.
#pragma once

#include <cstddef>
#include <span>

#include "base/bytes.hpp"
#include "base/secret.hpp"

namespace zentra::session {

inline constexpr std::size_t kDigestSize = 32;
using Digest = base::ByteArray<kDigestSize>;

// Incremental SHA-256 over several pieces.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  Sha256& update(base::ByteView bytes);
  Digest finish();
  // Writes the digest straight into `out`, for digests that are secret.
  void finish(std::span<std::uint8_t, kDigestSize> out);

 private:
  void* ctx_;
};

Digest sha256(base::ByteView bytes);

// HMAC-SHA256 (RFC 2104) of `message` under `key`; the result may be secret, so
// it is returned in a wiping container.
base::SecretArray<kDigestSize> hmac_sha256(base::ByteView key, base::ByteView message);

// HKDF-SHA256 (RFC 5869), extract and expand, into `out`.
void hkdf_sha256(base::ByteView salt, base::ByteView ikm, base::ByteView info,
                 std::span<std::uint8_t> out);

}  // namespace zentra::session
