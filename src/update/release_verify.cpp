#include "update/release_verify.hpp"

#include <algorithm>

#include "base/base64.hpp"
#include "base/bytes.hpp"
#include "base/utf8.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/sha256.hpp"
#include "update/release_constants.hpp"

namespace zentra::update {
namespace {

using base::trim_unicode_space;

void add_line(std::string& text, std::string_view key, std::string_view value) {
  text.append(key).append("=").append(value).push_back('\n');
}

std::string package_name_of(const std::string& version_name) {
  return std::string(kApplicationId) + "-" + version_name + "-" + std::string(kPlatform) +
         std::string(kPackageNameSuffix);
}

}  // namespace

std::string canonical_signed_text(const TolvakManifest& m) {
  const std::string notes_sha256 = base::to_hex(crypto::sha256(base::as_bytes(m.notes)));
  std::string text(kSignedTextHeader);
  text.push_back('\n');
  add_line(text, "app", m.app);
  add_line(text, "platform", m.platform);
  add_line(text, "channel", m.channel);
  add_line(text, "versionCode", std::to_string(m.version_code));
  add_line(text, "versionName", m.version_name);
  add_line(text, "file", m.file);
  add_line(text, "size", std::to_string(m.size));
  add_line(text, "sha256", m.sha256);
  add_line(text, "minVersionCode", std::to_string(m.min_version_code));
  add_line(text, "publishedAt", m.published_at);
  add_line(text, "notesSha256", notes_sha256);
  return text;
}

std::expected<void, UpdateError> verify_release_manifest(
    const TolvakManifest& manifest, std::span<const std::string> trusted_keys) {
  auto signature = base::decode_base64(trim_unicode_space(manifest.signature));
  if (!signature || signature->size() != crypto::kEd25519SignatureSize)
    return std::unexpected(UpdateError::malformed_signature());
  const std::span<const std::uint8_t, crypto::kEd25519SignatureSize> signature_bytes(
      signature->data(), crypto::kEd25519SignatureSize);

  const std::string text = canonical_signed_text(manifest);
  for (const std::string& entry : trusted_keys) {
    auto key = base::decode_base64(trim_unicode_space(entry));
    if (!key || key->size() != crypto::kEd25519PublicKeySize) continue;
    const std::span<const std::uint8_t, crypto::kEd25519PublicKeySize> key_bytes(
        key->data(), crypto::kEd25519PublicKeySize);
    if (!crypto::ed25519_point_decodes(key_bytes)) continue;
    if (crypto::ed25519_verify(key_bytes, base::as_bytes(text), signature_bytes)) return {};
  }
  return std::unexpected(UpdateError::untrusted_signature());
}

std::expected<void, UpdateError> validate_release_manifest(
    const TolvakManifest& manifest, std::span<const std::string> trusted_keys) {
  if (auto verified = verify_release_manifest(manifest, trusted_keys); !verified) return verified;
  const bool valid = manifest.app == kApplicationId && manifest.platform == kPlatform &&
                     manifest.channel == kChannel && manifest.size >= kMinPackageSize &&
                     manifest.size <= kMaxPackageSize &&
                     manifest.version_name == version_name_of(manifest.version_code) &&
                     manifest.file == package_name_of(manifest.version_name);
  if (!valid) return std::unexpected(UpdateError::invalid_manifest());
  return {};
}

}  // namespace zentra::update
