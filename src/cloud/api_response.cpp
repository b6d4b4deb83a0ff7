#include "cloud/api_response.hpp"

#include "state/server_records.hpp"

namespace zentra::cloud {

namespace {

constexpr std::uint16_t kUnauthorized = 401;
constexpr std::uint16_t kConflict = 409;
constexpr std::uint16_t kUnavailable = 503;

// TODO(groundwork): use base/utf8.hpp's lossy decoding once it lands.
// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    std::uint32_t min = 0;
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
      min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      min = 0x10000;
    }
    std::uint32_t code = length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    std::size_t taken = 1;
    bool valid = length != 0;
    while (valid && taken < length) {
      if (i + taken >= bytes.size()) {
        valid = false;
        break;
      }
      const auto c = static_cast<unsigned char>(bytes[i + taken]);
      if ((c & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      code = (code << 6) | (c & 0x3F);
      ++taken;
    }
    if (valid && (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) {
      valid = false;
      taken = 1;
    }
    if (valid) {
      out.append(bytes.substr(i, length));
    } else {
      out.append(kReplacement);
    }
    i += taken;
  }
  return out;
}

}  // namespace

ServerApiError error_from_answer(std::uint16_t status, std::string_view body) {
  const std::string text = decode_utf8_lossy(body);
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
