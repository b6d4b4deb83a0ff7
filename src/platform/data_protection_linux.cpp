#include <algorithm>
#include <utility>

#include "base/random.hpp"
#include "crypto/aead.hpp"
#include "platform/data_protection.hpp"
#include "platform/file_io.hpp"

namespace zentra::platform {
namespace {

// Blob layout: version byte, nonce, ciphertext, tag.
constexpr std::uint8_t kBlobVersion = 1;
constexpr std::size_t kKeySize = crypto::kAeadKeySize;
constexpr std::size_t kNonceSize = crypto::kAeadNonceSize;
constexpr std::size_t kTagSize = crypto::kAeadTagSize;
constexpr std::size_t kHeaderSize = 1 + kNonceSize;

using Key = crypto::AeadKey;

IoError key_error(const std::filesystem::path& path, const std::string& what) {
  return IoError::other("data protection key " + path.string() + ": " + what);
}

IoError crypto_failure(const char* step) {
  return IoError::other(std::string("data protection failed: ") + step);
}

std::expected<Key, IoError> load_key(const std::filesystem::path& path) {
  auto content = read_secret_file(path);
  if (!content) {
    // A missing key is not a missing state: report it as a plain failure.
    return std::unexpected(key_error(path, content.error().message()));
  }
  if (content->size() != kKeySize) {
    return std::unexpected(key_error(path, "wrong size, the key file is damaged"));
  }
  return Key(std::span<const std::uint8_t, kKeySize>(content->data(), kKeySize));
}

// Makes the key file atomically: a complete private temporary file is linked
// to the final name, which fails when another process made one first.
std::expected<Key, IoError> load_or_create_key(const std::filesystem::path& path) {
  std::error_code exists_error;
  if (std::filesystem::exists(path, exists_error)) return load_key(path);
  Key key;
  base::fill_random(key.span());
  std::filesystem::path temporary = path;
  temporary += ".new";
  auto created = create_file_once(path, temporary, key.view());
  if (!created) return std::unexpected(key_error(path, created.error().message()));
  // Another process made the key first: that one is the key.
  if (!*created) return load_key(path);
  return key;
}

base::Bytes associated_data(base::ByteView entropy) {
  base::Bytes aad(1 + entropy.size());
  aad[0] = kBlobVersion;
  std::copy(entropy.begin(), entropy.end(), aad.begin() + 1);
  return aad;
}

}  // namespace

std::expected<base::Bytes, IoError> DataProtection::protect(base::ByteView plaintext,
                                                            base::ByteView entropy) const {
  auto key = load_or_create_key(key_file_);
  if (!key) return std::unexpected(key.error());
  base::Bytes blob(kHeaderSize + plaintext.size() + kTagSize);
  blob[0] = kBlobVersion;
  base::fill_random(std::span(blob).subspan(1, kNonceSize));
  const base::Bytes aad = associated_data(entropy);

  const crypto::AeadNonce nonce(blob.data() + 1, kNonceSize);
  if (!crypto::aead_seal(*key, nonce, aad, plaintext, std::span(blob).subspan(kHeaderSize))) {
    return std::unexpected(crypto_failure("encryption"));
  }
  return blob;
}

std::expected<base::SecretBytes, IoError> DataProtection::unprotect(base::ByteView blob,
                                                                    base::ByteView entropy) const {
  if (blob.size() < kHeaderSize + kTagSize || blob[0] != kBlobVersion) {
    return std::unexpected(IoError::invalid_data("protected data is not in a known format"));
  }
  auto key = load_key(key_file_);
  if (!key) return std::unexpected(key.error());
  base::SecretBytes plaintext(blob.size() - kHeaderSize - kTagSize);
  const base::Bytes aad = associated_data(entropy);
  const crypto::AeadNonce nonce(blob.data() + 1, kNonceSize);
  const bool opened =
      crypto::aead_open(*key, nonce, aad, blob.subspan(kHeaderSize), plaintext.span());
  if (!opened) {
    return std::unexpected(IoError::invalid_data(
        "protected data cannot be opened: it is damaged, or was protected on another machine or "
        "under other entropy"));
  }
  return plaintext;
}

}  // namespace zentra::platform
