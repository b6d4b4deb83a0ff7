// How the host-state file's bytes are protected at rest. The store owns one
// protector; `DpapiProtector` is the host's (machine-scope data protection
// with the fixed host-state entropy), tests substitute failing or
// transparent ones.
#pragma once

#include <expected>
#include <filesystem>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "platform/data_protection.hpp"
#include "platform/io_error.hpp"

namespace zentra::state {

class StateProtector {
 public:
  virtual ~StateProtector() = default;
  virtual std::expected<base::Bytes, platform::IoError> protect(base::ByteView plaintext) = 0;
  virtual std::expected<base::SecretBytes, platform::IoError> unprotect(base::ByteView blob) = 0;
};

// The fixed 20-byte entropy bound into every protected host-state file; a
// file protected under another value does not open.
inline constexpr std::string_view kHostStateEntropy = "zentra-host-state-v1";
static_assert(kHostStateEntropy.size() == 20);

class DpapiProtector final : public StateProtector {
 public:
  // `key_file`: the machine key of the data-protection layer, conventionally
  // `platform::kDataProtectionKeyFile` in the data directory.
  explicit DpapiProtector(std::filesystem::path key_file) : protection_(std::move(key_file)) {}

  std::expected<base::Bytes, platform::IoError> protect(base::ByteView plaintext) override;
  std::expected<base::SecretBytes, platform::IoError> unprotect(base::ByteView blob) override;

 private:
  platform::DataProtection protection_;
};

}  // namespace zentra::state
