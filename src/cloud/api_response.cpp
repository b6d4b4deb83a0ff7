#include "cloud/api_response.hpp"

#include "base/utf8.hpp"
#include "state/server_records.hpp"

namespace zentra::cloud {

namespace {

constexpr std::uint16_t kUnauthorized = 401;
constexpr std::uint16_t kConflict = 409;
constexpr std::uint16_t kUnavailable = 503;

}  // namespace

ServerApiError error_from_answer(std::uint16_t status, std::string_view body) {
  const std::string text = base::to_utf8_lossy(body);
  std::string code;
  std::string message = text;
  if (auto parsed = state::read_server_error_body(text)) {
    code = std::move(parsed->error);
    if (!parsed->message.empty()) message = std::move(parsed->message);
  }
  if (status == kUnauthorized) return ServerApiError::unauthorized();
  if (status == kUnavailable) return ServerApiError::unavailable(std::move(message));
  if (status == kConflict) return ServerApiError::conflict(std::move(code), std::move(message));
  return ServerApiError::http(status, std::move(code), std::move(message));
}

ServerApiError invalid_json(const http::HttpError& error) {
  return ServerApiError::transport("invalid json: " + error.message_with_detail());
}

}  // namespace zentra::cloud
