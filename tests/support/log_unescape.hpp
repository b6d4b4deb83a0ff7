// What a reader of the log relies on in an outside text's excerpt: which
// characters never appear in it as they are, and how to get the text back by
// undoing "\n", "\r", "\\", "\xNN" (one byte, lowercase hex) and "\u{XXXX}"
// (one character, uppercase hex: four digits, or five or six without a leading
// zero above U+FFFF). Written apart from the excerpt itself, for its tests and
// its fuzz target.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/unicode_format.hpp"
#include "base/utf8.hpp"

namespace zentra::testing {

namespace log_unescape_detail {

constexpr char32_t kHexBase = 16;
constexpr std::size_t kByteDigits = 2;
constexpr std::size_t kMinCodePointDigits = 4;
constexpr std::size_t kMaxCodePointDigits = 6;
constexpr std::string_view kCodePointOpen = "u{";
constexpr char kCodePointClose = '}';
constexpr char32_t kLastCodePoint = 0x10ffff;

// The value of `digits` read as hex from `table`, or nothing when one is not
// in it.
inline std::optional<char32_t> hex_value(std::string_view digits, std::string_view table) {
  char32_t value = 0;
  for (const char digit : digits) {
    const std::size_t at = table.find(digit);
    if (at == std::string_view::npos) return std::nullopt;
    value = value * kHexBase + static_cast<char32_t>(at);
  }
  return value;
}

// The hex digits of a "\u{...}" escape at the start of `rest` (just after
// "u{"), or nothing when they are not in the one form the excerpt writes.
inline std::optional<std::string_view> code_point_digits(std::string_view rest) {
  const std::size_t close = rest.find(kCodePointClose);
  if (close == std::string_view::npos || close < kMinCodePointDigits || close > kMaxCodePointDigits)
    return std::nullopt;
  if (close > kMinCodePointDigits && rest[0] == '0') return std::nullopt;
  return rest.substr(0, close);
}

}  // namespace log_unescape_detail

// Characters an excerpt never holds as they are: C0 controls, DEL, C1
// controls, line and paragraph separators, and every format character or
// default-ignorable code point (bidi controls, zero-width characters, the byte
// order mark, variation selectors, tag characters and the like).
inline bool excerpt_escapes(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 ||
         base::is_format_or_ignorable(c);
}

// The text whose excerpt `escaped` is (one not cut), or nothing when
// `escaped` holds a backslash that starts no escape.
inline std::optional<std::string> log_unescape(std::string_view escaped) {
  using namespace log_unescape_detail;
  std::string out;
  std::size_t at = 0;
  while (at < escaped.size()) {
    if (escaped[at] != '\\') {
      out += escaped[at++];
      continue;
    }
    const std::string_view rest = escaped.substr(at + 1);
    if (rest.empty()) return std::nullopt;
    if (rest[0] == 'n' || rest[0] == 'r' || rest[0] == '\\') {
      out += rest[0] == 'n' ? '\n' : rest[0] == 'r' ? '\r' : '\\';
      at += 2;
    } else if (rest[0] == 'x' && rest.size() > kByteDigits) {
      const auto byte = hex_value(rest.substr(1, kByteDigits), "0123456789abcdef");
      if (!byte) return std::nullopt;
      out += static_cast<char>(*byte);
      at += 2 + kByteDigits;
    } else if (rest.starts_with(kCodePointOpen)) {
      const auto digits = code_point_digits(rest.substr(kCodePointOpen.size()));
      if (!digits) return std::nullopt;
      const auto code_point = hex_value(*digits, "0123456789ABCDEF");
      if (!code_point || *code_point > kLastCodePoint) return std::nullopt;
      base::append_utf8(out, *code_point);
      at += 1 + kCodePointOpen.size() + digits->size() + 1;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace zentra::testing
