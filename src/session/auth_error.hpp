// Why a viewer handshake failed. The viewer only ever sees status codes and
// Bye reasons; the sessions log this error's debug form, which names the
// variant and its fields.
#pragma once

#include <cstdint>
#include <string>

namespace zentra::session {

class AuthError {
 public:
  enum class Kind { BadSecret, LockedOut, ConsentDenied, NotAllowed, Protocol, Storage };

  static AuthError bad_secret(std::int32_t method, std::uint32_t remaining,
                              std::uint32_t lockout_secs);
  static AuthError locked_out(std::uint32_t retry_after);
  static AuthError consent_denied() { return AuthError(Kind::ConsentDenied); }
  static AuthError not_allowed() { return AuthError(Kind::NotAllowed); }
  static AuthError protocol(std::string text);
  static AuthError storage(std::string text);

  Kind kind() const { return kind_; }
  std::int32_t method() const { return method_; }
  std::uint32_t remaining() const { return remaining_; }
  std::uint32_t lockout_secs() const { return lockout_secs_; }
  std::uint32_t retry_after() const { return retry_after_; }
  const std::string& text() const { return text_; }

  // The debug form, e.g. `BadSecret { method: Pin, remaining: 4, lockout_secs: 0 }`
  // or `Protocol("session kind missing")`.
  std::string message() const;
  bool operator==(const AuthError&) const = default;

 private:
  explicit AuthError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::int32_t method_ = 0;
  std::uint32_t remaining_ = 0;
  std::uint32_t lockout_secs_ = 0;
  std::uint32_t retry_after_ = 0;
  std::string text_;
};

// "Unspecified", "Pin", "Pairing", "SupportCode"; other values as their number.
std::string auth_method_debug(std::int32_t method);
std::string auth_error_debug(const AuthError& error);

}  // namespace zentra::session
