#include "session/channel_binding.hpp"

#include <array>
#include <cstdint>

#include "crypto/sha256.hpp"

namespace zentra::session {
namespace {

constexpr std::string_view kBindingPrefix = "zentra/v1 binding ";

std::array<std::uint8_t, 4> be32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

}  // namespace

ChannelBinding channel_binding(std::string_view label, std::span<const base::ByteView> parts) {
  crypto::Sha256 hash;
  hash.update(base::as_bytes(kBindingPrefix)).update(base::as_bytes(label));
  for (const base::ByteView part : parts) {
    hash.update(be32(static_cast<std::uint32_t>(part.size()))).update(part);
  }
  return hash.finish();
}

ChannelBinding channel_binding(std::string_view label,
                               std::initializer_list<base::ByteView> parts) {
  return channel_binding(label, std::span<const base::ByteView>(parts.begin(), parts.size()));
}

ChannelBinding tls_exporter_binding(base::ByteView exporter) {
  return channel_binding(kTlsExporterLabel, {exporter});
}

ChannelBinding dtls_fingerprints_binding(base::ByteView offer_fingerprint,
                                         base::ByteView answer_fingerprint) {
  return channel_binding(kDtlsFingerprintsLabel, {offer_fingerprint, answer_fingerprint});
}

}  // namespace zentra::session
