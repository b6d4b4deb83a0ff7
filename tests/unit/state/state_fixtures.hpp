// Test doubles and helpers for the host-state tests: a temporary data
// directory, protectors that pass bytes through, fail, or fail on demand, and
// Ed25519 keys made with libsodium (an implementation independent of ours).
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "state/state_protector.hpp"

namespace zentra::state::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir()
      : path_(fs::temp_directory_path() / ("zentra-state-" + std::to_string(base::random_u64()))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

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

// An Ed25519 key pair made and used by libsodium.
struct SodiumKey {
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];

  explicit SodiumKey(unsigned char seed_byte) {
    if (sodium_init() < 0) ADD_FAILURE() << "libsodium failed to initialise";
    unsigned char seed[crypto_sign_SEEDBYTES];
    std::fill(std::begin(seed), std::end(seed), seed_byte);
    crypto_sign_seed_keypair(public_key, secret_key, seed);
  }
  std::string public_base64() const {
    return base::encode_base64(base::ByteView(public_key, sizeof public_key));
  }
  base::Bytes sign(std::string_view message) const {
    base::Bytes signature(crypto_sign_BYTES);
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret_key);
    return signature;
  }
};

inline bool sodium_verifies(base::ByteView public_key, std::string_view message,
                            base::ByteView signature) {
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) {
    return false;
  }
  return crypto_sign_verify_detached(signature.data(),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), public_key.data()) == 0;
}

}  // namespace zentra::state::testing
