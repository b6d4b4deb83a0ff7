#include "transport/device_keypair.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

namespace zentra::transport {

DeviceKeypair device_keypair_from_seed(const base::SecretArray<kEd25519KeySize>& seed) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
      &EVP_PKEY_free);
  DeviceKeypair pair{seed.clone(), {}};
  std::size_t len = pair.public_key.size();
  // Any 32 bytes are a valid Ed25519 seed: a failure here is an allocation
  // failure inside OpenSSL, which nothing downstream could recover from.
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &len) != 1) {
    std::abort();
  }
  return pair;
}

}  // namespace zentra::transport
