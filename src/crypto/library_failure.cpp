#include "crypto/library_failure.hpp"

#include <cstdio>
#include <cstdlib>

namespace zentra::crypto {

void library_failure(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
  std::abort();
}

}  // namespace zentra::crypto
