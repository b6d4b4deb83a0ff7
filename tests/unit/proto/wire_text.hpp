// Helpers for the proto tests: byte strings written as hex with optional
// spaces, and repeated bytes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "base/bytes.hpp"

namespace zentra::proto::testing {

inline base::Bytes hex(std::string_view text) {
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    throw std::invalid_argument("bad hex digit");
  };
  base::Bytes out;
  int pending = -1;
  for (char c : text) {
    if (c == ' ') continue;
    if (pending < 0) {
      pending = nibble(c);
    } else {
      out.push_back(static_cast<std::uint8_t>(pending << 4 | nibble(c)));
      pending = -1;
    }
  }
  if (pending >= 0) throw std::invalid_argument("odd hex length");
  return out;
}

inline base::Bytes repeat(std::uint8_t byte, std::size_t count) {
  return base::Bytes(count, byte);
}

inline base::Bytes concat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace zentra::proto::testing
