// Whether a release manifest may be believed: its Ed25519 signature over the
// canonical signed text under one of the trusted release keys, then the fields
// that tie it to this product, platform and channel. The release check runs
// `validate_release_manifest` on every manifest it receives, before it looks at
// the version.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "update/release_manifest.hpp"
#include "update/update_error.hpp"

namespace zentra::update {

// The exact text the release signature covers: twelve lines, each ended by a
// line feed, the notes present only through their SHA-256.
std::string canonical_signed_text(const TolvakManifest& manifest);

// "malformed signature" or "signature is not from a trusted release key".
// Keys that are not base64 of a 32-byte curve point are skipped.
std::expected<void, UpdateError> verify_release_manifest(const TolvakManifest& manifest,
                                                         std::span<const std::string> trusted_keys);

// The signature first, then app, platform, channel, size, versionName and file
// in that order; any field failure is "invalid Core release manifest".
std::expected<void, UpdateError> validate_release_manifest(
    const TolvakManifest& manifest, std::span<const std::string> trusted_keys);

}  // namespace zentra::update
