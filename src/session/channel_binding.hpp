// The 32-byte channel binding that ties a viewer's key exchange to the secure
// channel it arrived on. The QUIC transport computes it from the TLS exporter,
// the WebRTC setup from the two DTLS fingerprints; the handshake mixes it into
// both key-exchange identities.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>

#include "base/bytes.hpp"

namespace zentra::session {

inline constexpr std::size_t kBindingSize = 32;
using ChannelBinding = base::ByteArray<kBindingSize>;

inline constexpr std::string_view kTlsExporterLabel = "tls-exporter";
inline constexpr std::string_view kDtlsFingerprintsLabel = "dtls-fingerprints";

// SHA-256 over "zentra/v1 binding ", the label, then each part as its 32-bit
// big-endian length followed by its bytes.
ChannelBinding channel_binding(std::string_view label, std::span<const base::ByteView> parts);
ChannelBinding channel_binding(std::string_view label, std::initializer_list<base::ByteView> parts);

// Binding of a QUIC connection from its 32-byte TLS exporter value.
ChannelBinding tls_exporter_binding(base::ByteView exporter);

// Binding of a WebRTC connection: the browser's fingerprint (from the offer)
// first, the host's (from the answer) second.
ChannelBinding dtls_fingerprints_binding(base::ByteView offer_fingerprint,
                                         base::ByteView answer_fingerprint);

}  // namespace zentra::session
