// Test doubles for the host-state tests: protectors that pass bytes through,
// fail, or fail on demand; the temporary folder and libsodium keys come from
// tests/support.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "state/state_protector.hpp"
#include "support/sodium_key.hpp"
#include "support/temp_dir.hpp"

namespace zentra::state::testing {

namespace fs = std::filesystem;

using zentra::testing::read_text;
using zentra::testing::TempDir;
using zentra::testing::write_text;
using zentra::testing::SodiumKey;
using zentra::testing::sodium_verifies;

// Stores the plaintext as it is, so that tests can read and write the JSON of
// the file directly; can be told to fail.
class PlainProtector final : public StateProtector {
 public:
  std::expected<base::Bytes, platform::IoError> protect(base::ByteView plaintext) override {
    ++protect_calls;
    if (fail_protect) return std::unexpected(platform::IoError::other("protect refused"));
    return base::to_bytes(plaintext);
  }
  std::expected<base::SecretBytes, platform::IoError> unprotect(base::ByteView blob) override {
    if (fail_unprotect)
      return std::unexpected(platform::IoError::invalid_data("unprotect refused"));
    return base::SecretBytes(blob);
  }

  int protect_calls = 0;
  bool fail_protect = false;
  bool fail_unprotect = false;
};

// A protector that forwards to a PlainProtector owned by the test, so that the
// test can steer it after handing the store its own object.
class SteeredProtector final : public StateProtector {
 public:
  explicit SteeredProtector(PlainProtector& inner) : inner_(inner) {}
  std::expected<base::Bytes, platform::IoError> protect(base::ByteView plaintext) override {
    return inner_.protect(plaintext);
  }
  std::expected<base::SecretBytes, platform::IoError> unprotect(base::ByteView blob) override {
    return inner_.unprotect(blob);
  }

 private:
  PlainProtector& inner_;
};

}  // namespace zentra::state::testing
