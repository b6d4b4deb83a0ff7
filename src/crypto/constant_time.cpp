#include "crypto/constant_time.hpp"

#include <openssl/crypto.h>

namespace zentra::crypto {

bool constant_time_equal(base::ByteView a, base::ByteView b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zentra::crypto
