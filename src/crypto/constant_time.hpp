// Comparison of secrets (tags, tokens, OAuth states) in a time that depends on
// their lengths only, through OpenSSL's CRYPTO_memcmp. The secret containers
// of base/secret.hpp compare with their own wipe-safe loop, as base links no
// cryptographic library.
#pragma once

#include "base/bytes.hpp"

namespace zentra::crypto {

bool constant_time_equal(base::ByteView a, base::ByteView b);

}  // namespace zentra::crypto
