// HMAC-SHA256 (RFC 2104) through OpenSSL, for the key confirmation of the
// viewer handshake and any keyed check above it.
#pragma once

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "crypto/sha256.hpp"

namespace zentra::crypto {

// HMAC-SHA256 of `message` under `key`; the result may be secret, so it is
// returned in a wiping container.
base::SecretArray<kSha256Size> hmac_sha256(base::ByteView key, base::ByteView message);

}  // namespace zentra::crypto
