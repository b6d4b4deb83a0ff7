// The error of every account-server call (ServerApi): the answer's status
// mapped onto what callers act on (401 revoked, 503 unavailable, 409
// conflict, any other status), a bad base address or token, and everything
// that kept a request from being answered. The display texts reach the host
// log and the setup page; the debug form names the variant and its fields.
#pragma once

#include <cstdint>
#include <string>

namespace zentra::cloud {

class ServerApiError {
 public:
  enum class Kind { Unauthorized, Unavailable, Conflict, Http, BadUrl, Transport };

  static ServerApiError unauthorized() { return ServerApiError(Kind::Unauthorized); }
  static ServerApiError unavailable(std::string message);
  static ServerApiError conflict(std::string code, std::string message);
  static ServerApiError http(std::uint16_t status, std::string code, std::string message);
  static ServerApiError bad_url(std::string text);
  static ServerApiError transport(std::string text);

  Kind kind() const { return kind_; }
  // Http only.
  std::uint16_t status() const { return status_; }
  // Conflict and Http: the server's error code (stored, never displayed).
  const std::string& code() const { return code_; }
  // Unavailable, Conflict, Http: the message; BadUrl, Transport: the text.
  const std::string& text() const { return text_; }

  std::string message() const;
  std::string debug() const;

  bool operator==(const ServerApiError&) const = default;

 private:
  explicit ServerApiError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::uint16_t status_ = 0;
  std::string code_;
  std::string text_;
};

}  // namespace zentra::cloud
