// Why a request to the account server during registration failed: the HTTP
// client's own text (transport, an error status, a body that is not JSON)
// or an answer without the member the registration needs. The enable route
// replies with message().
#pragma once

#include <string>

#include "http/http_error.hpp"

namespace zentra::setup {

class RegistrationError {
 public:
  static RegistrationError from_http(const http::HttpError& error) {
    return RegistrationError(error.message());
  }
  static RegistrationError missing_nonce() { return RegistrationError("missing nonce"); }
  static RegistrationError missing_device_id() { return RegistrationError("missing device.id"); }
  static RegistrationError missing_device_token() {
    return RegistrationError("missing deviceToken");
  }

  const std::string& message() const { return text_; }
  bool operator==(const RegistrationError&) const = default;

 private:
  explicit RegistrationError(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace zentra::setup
