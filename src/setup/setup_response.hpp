// What a route of the setup server answers: a status line text, a content
// type and the body. The server writes every reply in one fixed form (the
// four header fields of `response_head`) and closes the connection after it.
#pragma once

#include <string>
#include <string_view>

#include "base/json_value.hpp"

namespace zentra::setup {

namespace status {
inline constexpr std::string_view kOk = "200 OK";
inline constexpr std::string_view kBadRequest = "400 Bad Request";
inline constexpr std::string_view kUnauthorized = "401 Unauthorized";
inline constexpr std::string_view kForbidden = "403 Forbidden";
inline constexpr std::string_view kNotFound = "404 Not Found";
inline constexpr std::string_view kInternalServerError = "500 Internal Server Error";
}  // namespace status

namespace content_type {
inline constexpr std::string_view kHtml = "text/html; charset=utf-8";
inline constexpr std::string_view kJson = "application/json";
inline constexpr std::string_view kText = "text/plain";
}  // namespace content_type

// The setup page may not be shown inside another page's frame, where a
// disguised click could press its buttons (its own requests carry its own
// origin): browsers that know either field refuse to render it framed.
inline constexpr std::string_view kNoFramingFields =
    "Content-Security-Policy: frame-ancestors 'none'\r\nX-Frame-Options: DENY\r\n";

struct SetupResponse {
  std::string_view status;
  std::string_view content_type;
  std::string body;
  // Whole header lines after the four fixed fields, each ending in CR LF;
  // empty for every reply but the page.
  std::string_view extra_fields = {};
  bool operator==(const SetupResponse&) const = default;
};

// A JSON reply: the value written compactly with its keys in byte order.
SetupResponse json_response(std::string_view status, const base::JsonValue& value);
// {"error": message} with the given status.
SetupResponse json_error(std::string_view status, std::string message);
// {"ok": true}.
SetupResponse json_ok();
SetupResponse html_response(std::string_view status, std::string body);
// The setup page, with the fields that keep it out of frames.
SetupResponse page_response(std::string body);

// The reply to anything the routing table does not know.
SetupResponse not_found_response();
// The reply to a request from a foreign page (Host or Origin not ours).
SetupResponse forbidden_response();

// "HTTP/1.1 {status}" and exactly Content-Type, Content-Length,
// Cache-Control and Connection, then the reply's extra fields, ending with
// the empty line.
std::string response_head(const SetupResponse& response);

}  // namespace zentra::setup
