#include "state/state_protector.hpp"

namespace zentra::state {

std::expected<base::Bytes, platform::IoError> DpapiProtector::protect(base::ByteView plaintext) {
  return protection_.protect(plaintext, base::as_bytes(kHostStateEntropy));
}

std::expected<base::SecretBytes, platform::IoError> DpapiProtector::unprotect(base::ByteView blob) {
  return protection_.unprotect(blob, base::as_bytes(kHostStateEntropy));
}

}  // namespace zentra::state
