#include "proto/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace zentra::proto {
namespace {

constexpr std::uint8_t kAsciiEnd = 0x80;
constexpr std::uint8_t kContinuationMask = 0xc0;
constexpr std::uint8_t kContinuationTag = 0x80;
constexpr std::size_t kAsciiWordBytes = 8;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

bool is_continuation(std::uint8_t b) {
  return (b & kContinuationMask) == kContinuationTag;
}

// Second-byte ranges that exclude overlong forms, surrogates and values above
// U+10FFFF (the table of well-formed sequences in the Unicode standard).
struct LeadRule {
  std::uint8_t first_lo, first_hi;
  std::size_t length;
  std::uint8_t second_lo, second_hi;
};

constexpr LeadRule kRules[] = {
    {0xc2, 0xdf, 2, 0x80, 0xbf}, {0xe0, 0xe0, 3, 0xa0, 0xbf}, {0xe1, 0xec, 3, 0x80, 0xbf},
    {0xed, 0xed, 3, 0x80, 0x9f}, {0xee, 0xef, 3, 0x80, 0xbf}, {0xf0, 0xf0, 4, 0x90, 0xbf},
    {0xf1, 0xf3, 4, 0x80, 0xbf}, {0xf4, 0xf4, 4, 0x80, 0x8f},
};

const LeadRule* rule_for(std::uint8_t lead) {
  for (const LeadRule& rule : kRules) {
    if (lead >= rule.first_lo && lead <= rule.first_hi) return &rule;
  }
  return nullptr;
}

}  // namespace

bool is_utf8(base::ByteView bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Plain ASCII runs are checked a word at a time.
    if (i + kAsciiWordBytes <= n) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, kAsciiWordBytes);
      if ((word & kHighBits) == 0) {
        i += kAsciiWordBytes;
        continue;
      }
    }
    const std::uint8_t lead = bytes[i];
    if (lead < kAsciiEnd) {
      ++i;
      continue;
    }
    const LeadRule* rule = rule_for(lead);
    if (rule == nullptr || n - i < rule->length) return false;
    const std::uint8_t second = bytes[i + 1];
    if (second < rule->second_lo || second > rule->second_hi) return false;
    for (std::size_t k = 2; k < rule->length; ++k) {
      if (!is_continuation(bytes[i + k])) return false;
    }
    i += rule->length;
  }
  return true;
}

}  // namespace zentra::proto
