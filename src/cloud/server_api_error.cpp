#include "cloud/server_api_error.hpp"

#include "base/debug_text.hpp"

namespace zentra::cloud {

ServerApiError ServerApiError::unavailable(std::string message) {
  ServerApiError e(Kind::Unavailable);
  e.text_ = std::move(message);
  return e;
}

ServerApiError ServerApiError::conflict(std::string code, std::string message) {
  ServerApiError e(Kind::Conflict);
  e.code_ = std::move(code);
  e.text_ = std::move(message);
  return e;
}

ServerApiError ServerApiError::http(std::uint16_t status, std::string code, std::string message) {
  ServerApiError e(Kind::Http);
  e.status_ = status;
  e.code_ = std::move(code);
  e.text_ = std::move(message);
  return e;
}

ServerApiError ServerApiError::bad_url(std::string text) {
  ServerApiError e(Kind::BadUrl);
  e.text_ = std::move(text);
  return e;
}

ServerApiError ServerApiError::transport(std::string text) {
  ServerApiError e(Kind::Transport);
  e.text_ = std::move(text);
  return e;
}

std::string ServerApiError::message() const {
  switch (kind_) {
    case Kind::Unauthorized:
      return "device token rejected by server (401)";
    case Kind::Unavailable:
      return "server reported service unavailable: " + text_;
    case Kind::Conflict:
      return "server conflict (" + code_ + "): " + text_;
    case Kind::Http:
      return "server returned HTTP " + std::to_string(status_) + ": " + text_;
    case Kind::BadUrl:
      return "invalid server URL: " + text_;
    case Kind::Transport:
      return "network error: " + text_;
  }
  return {};
}

std::string ServerApiError::debug() const {
  using base::debug_quoted;
  switch (kind_) {
    case Kind::Unauthorized:
      return "Unauthorized";
    case Kind::Unavailable:
      return "Unavailable(" + debug_quoted(text_) + ")";
    case Kind::Conflict:
      return "Conflict { code: " + debug_quoted(code_) + ", message: " + debug_quoted(text_) + " }";
    case Kind::Http:
      return "Http { status: " + std::to_string(status_) + ", code: " + debug_quoted(code_) +
             ", message: " + debug_quoted(text_) + " }";
    case Kind::BadUrl:
      return "BadUrl(" + debug_quoted(text_) + ")";
    case Kind::Transport:
      return "Transport(" + debug_quoted(text_) + ")";
  }
  return {};
}

}  // namespace zentra::cloud
