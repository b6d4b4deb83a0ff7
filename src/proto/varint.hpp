// Unsigned LEB128 varints, shared by the protobuf codec and the frame length
// prefix. Writers get the exact size first so that callers allocate once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zentra::proto {

inline constexpr std::size_t kMaxVarintBytes = 10;
inline constexpr unsigned kVarintGroupBits = 7;
inline constexpr std::uint8_t kVarintContinue = 0x80;
inline constexpr std::uint8_t kVarintPayload = 0x7f;

constexpr std::size_t varint_len(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= kVarintContinue) {
    value >>= kVarintGroupBits;
    ++n;
  }
  return n;
}

inline std::uint8_t* put_varint(std::uint8_t* out, std::uint64_t value) {
  while (value >= kVarintContinue) {
    *out++ = static_cast<std::uint8_t>(value) | kVarintContinue;
    value >>= kVarintGroupBits;
  }
  *out++ = static_cast<std::uint8_t>(value);
  return out;
}

}  // namespace zentra::proto
