#include "crypto/hmac.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "crypto/library_failure.hpp"

namespace zentra::crypto {

base::SecretArray<kSha256Size> hmac_sha256(base::ByteView key, base::ByteView message) {
  base::SecretArray<kSha256Size> out;
  unsigned int len = 0;
  // OpenSSL takes a null key pointer as "no key"; an empty key must still be a key.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* key_data = key.empty() ? &kEmpty : key.data();
  if (HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()), message.data(), message.size(),
           out.data(), &len) == nullptr ||
      len != kSha256Size) {
    library_failure("HMAC-SHA256");
  }
  return out;
}

}  // namespace zentra::crypto
