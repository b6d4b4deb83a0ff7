#include "setup/query.hpp"

#include <optional>

#include "base/utf8.hpp"

namespace zentra::setup {
namespace {

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

std::string decode_value(std::string_view value) {
  std::string bytes;
  bytes.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '+') {
      bytes.push_back(' ');
      continue;
    }
    if (c == '%' && i + 2 < value.size()) {
      const auto high = hex_digit(value[i + 1]);
      const auto low = hex_digit(value[i + 2]);
      if (high && low) {
        bytes.push_back(static_cast<char>(*high * 16 + *low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(c);
  }
  return base::to_utf8_lossy(bytes);
}

}  // namespace

QueryMap parse_query(std::string_view query) {
  QueryMap map;
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const auto equals = piece.find('=');
    if (equals != std::string_view::npos) {
      map.insert_or_assign(std::string(piece.substr(0, equals)),
                           decode_value(piece.substr(equals + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return map;
}

}  // namespace zentra::setup
