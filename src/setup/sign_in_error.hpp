// Why a sign-in callback failed after its state was accepted: the HTTP
// client's own text, a token answer with an error status, or an answer
// without the member the sign-in needs. The failure page shows message().
#pragma once

#include <cstdint>
#include <string>

#include "http/http_error.hpp"

namespace zentra::setup {

class SignInError {
 public:
  static SignInError from_http(const http::HttpError& error) {
    return SignInError(error.message());
  }
  // "token HTTP 400 Bad Request"
  static SignInError token_status(std::uint16_t status);
  static SignInError missing_access_token() { return SignInError("missing access_token"); }
  static SignInError missing_sub() { return SignInError("missing sub"); }

  const std::string& message() const { return text_; }
  bool operator==(const SignInError&) const = default;

 private:
  explicit SignInError(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace zentra::setup
