#include "transport/close_text.hpp"

namespace zentra::transport::detail {
namespace {

// A transport error code in this range carries a TLS alert.
constexpr std::uint64_t kCryptoErrorBase = 0x100;
constexpr std::uint64_t kCryptoErrorMask = 0xff00;

}  // namespace

std::string error_code_text(std::uint64_t code) {
  return "error code " + std::to_string(code);
}

std::string peer_close_text(const ngtcp2_connection_close_error& error) {
  const std::string reason(reinterpret_cast<const char*>(error.reason), error.reasonlen);
  const std::string suffix = reason.empty() ? std::string() : ": " + reason;
  switch (error.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return "closed by peer: " + error_code_text(error.error_code) + suffix;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return "timed out";
    default:
      if ((error.error_code & kCryptoErrorMask) == kCryptoErrorBase) {
        return "the cryptographic handshake failed: TLS alert " +
               std::to_string(error.error_code - kCryptoErrorBase) + suffix;
      }
      return "aborted by peer: transport " + error_code_text(error.error_code) + suffix;
  }
}

}  // namespace zentra::transport::detail
