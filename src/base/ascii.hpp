// ASCII case rules for the protocol texts that ignore case: HTTP header and
// host names, hex digests, SDP tokens. Bytes outside A-Z are left alone, so
// UTF-8 text passes through unchanged.
#pragma once

#include <algorithm>
#include <string_view>

namespace zentra::base {

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace zentra::base
