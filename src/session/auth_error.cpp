#include "session/auth_error.hpp"

#include "base/debug_text.hpp"
#include "proto/messages.hpp"

namespace zentra::session {

AuthError AuthError::bad_secret(std::int32_t method, std::uint32_t remaining,
                                std::uint32_t lockout_secs) {
  AuthError e(Kind::BadSecret);
  e.method_ = method;
  e.remaining_ = remaining;
  e.lockout_secs_ = lockout_secs;
  return e;
}

AuthError AuthError::locked_out(std::uint32_t retry_after) {
  AuthError e(Kind::LockedOut);
  e.retry_after_ = retry_after;
  return e;
}

AuthError AuthError::protocol(std::string text) {
  AuthError e(Kind::Protocol);
  e.text_ = std::move(text);
  return e;
}

AuthError AuthError::storage(std::string text) {
  AuthError e(Kind::Storage);
  e.text_ = std::move(text);
  return e;
}

std::string AuthError::message() const {
  switch (kind_) {
    case Kind::BadSecret:
      return "BadSecret { method: " + auth_method_debug(method_) +
             ", remaining: " + std::to_string(remaining_) +
             ", lockout_secs: " + std::to_string(lockout_secs_) + " }";
    case Kind::LockedOut:
      return "LockedOut { retry_after: " + std::to_string(retry_after_) + " }";
    case Kind::ConsentDenied:
      return "ConsentDenied";
    case Kind::NotAllowed:
      return "NotAllowed";
    case Kind::Protocol:
      return "Protocol(" + base::debug_quoted(text_) + ")";
    case Kind::Storage:
      return "Storage(" + base::debug_quoted(text_) + ")";
  }
  return {};
}

std::string auth_method_debug(std::int32_t method) {
  switch (method) {
    case proto::AuthMethod::Unspecified:
      return "Unspecified";
    case proto::AuthMethod::Pin:
      return "Pin";
    case proto::AuthMethod::Pairing:
      return "Pairing";
    case proto::AuthMethod::SupportCode:
      return "SupportCode";
    default:
      return std::to_string(method);
  }
}

std::string auth_error_debug(const AuthError& error) {
  return error.message();
}

}  // namespace zentra::session
