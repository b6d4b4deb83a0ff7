#include "setup/sign_in_error.hpp"

namespace zentra::setup {

SignInError SignInError::token_status(std::uint16_t status) {
  std::string reason = http::reason_phrase(status);
  if (reason.empty()) reason = "<unknown status code>";
  return SignInError("token HTTP " + std::to_string(status) + " " + reason);
}

}  // namespace zentra::setup
