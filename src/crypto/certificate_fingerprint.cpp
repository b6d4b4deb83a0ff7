#include "crypto/certificate_fingerprint.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>

namespace zentra::crypto {

std::optional<Sha256Digest> pem_certificate_sha256(std::string_view pem) {
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return std::nullopt;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return std::nullopt;
  Sha256Digest out{};
  unsigned int size = 0;
  const bool ok = X509_digest(cert, EVP_sha256(), out.data(), &size) == 1 && size == out.size();
  X509_free(cert);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace zentra::crypto
