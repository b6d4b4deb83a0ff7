// Protection of data at rest for this machine, standing in for the Windows
// data-protection service at machine scope: a blob made on one installation
// opens only there and only with the same entropy. The host-state protector
// is its one user. On Linux a random 256-bit key kept in a 0600 file (made on
// the first protect) encrypts with AES-256-GCM; the entropy is authenticated
// data, so a blob protected under other entropy, by another key or damaged
// fails to open. A failure to open is always an error, never "not found".
#pragma once

#include <expected>
#include <filesystem>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "platform/io_error.hpp"

namespace zentra::platform {

// Conventional name of the key file, kept in the host's data directory.
inline constexpr const char* kDataProtectionKeyFile = "data-protection.key";

class DataProtection {
 public:
  explicit DataProtection(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

  // Creates the key file when it does not exist yet.
  std::expected<base::Bytes, IoError> protect(base::ByteView plaintext,
                                              base::ByteView entropy) const;
  // Never creates the key: without it nothing protected can be opened.
  std::expected<base::SecretBytes, IoError> unprotect(base::ByteView blob,
                                                      base::ByteView entropy) const;

  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  std::filesystem::path key_file_;
};

}  // namespace zentra::platform
