// The SHA-256 fingerprint of an X.509 certificate in PEM form: the digest of
// its DER encoding, as an SDP "a=fingerprint:sha-256" line states it. The
// browser sessions compare the DTLS certificate they see with the offer's.
#pragma once

#include <optional>
#include <string_view>

#include "crypto/sha256.hpp"

namespace zentra::crypto {

// Nothing when the text holds no readable certificate.
std::optional<Sha256Digest> pem_certificate_sha256(std::string_view pem);

}  // namespace zentra::crypto
