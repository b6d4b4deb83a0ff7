// The one reaction of this folder to a failure of the cryptographic library
// itself (an allocation inside OpenSSL): none of these calls can fail on their
// input, and going on would hand out a digest, key or signature that does not
// exist. Used by the crypto sources only.
#pragma once

namespace zentra::crypto {

[[noreturn]] void library_failure(const char* what);

}  // namespace zentra::crypto
