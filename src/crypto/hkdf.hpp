// HKDF-SHA256 (RFC 5869, extract and expand) through OpenSSL, for the SPAKE2
// password scalar and any key derived from a shared secret.
#pragma once

#include <cstdint>
#include <span>

#include "base/bytes.hpp"

namespace zentra::crypto {

// Fills `out` with HKDF-SHA256 of `ikm` under `salt` and `info`; an empty salt
// is the RFC's absent salt.
void hkdf_sha256(base::ByteView salt, base::ByteView ikm, base::ByteView info,
                 std::span<std::uint8_t> out);

}  // namespace zentra::crypto
