// Ed25519 keys made and checked with libsodium, an implementation independent
// of the host's OpenSSL calls, so tests of signing and roster checks compare
// against a second opinion.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/bytes.hpp"

namespace zentra::testing {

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

}  // namespace zentra::testing
