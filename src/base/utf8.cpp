#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace zentra::base {
namespace {

constexpr std::uint8_t kAsciiEnd = 0x80;
constexpr std::uint8_t kContinuationMask = 0xc0;
constexpr std::uint8_t kContinuationTag = 0x80;
constexpr std::uint8_t kContinuationBits = 0x3f;
constexpr std::size_t kAsciiWordBytes = 8;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
constexpr unsigned kBitsPerContinuation = 6;
// U+FFFD takes three bytes in UTF-8.
constexpr std::size_t kReplacementUtf8Size = 3;
// The longest white-space character (U+1680 and up) takes three bytes.
constexpr std::size_t kLongestSpaceSize = 3;

// Second-byte ranges that exclude overlong forms, surrogates and values above
// U+10FFFF (the table of well-formed sequences in the Unicode standard), and
// the payload bits of each lead byte.
struct LeadRule {
  std::uint8_t first_lo, first_hi;
  std::size_t length;
  std::uint8_t second_lo, second_hi;
  std::uint8_t lead_bits;
};

constexpr LeadRule kRules[] = {
    {0xc2, 0xdf, 2, 0x80, 0xbf, 0x1f}, {0xe0, 0xe0, 3, 0xa0, 0xbf, 0x0f},
    {0xe1, 0xec, 3, 0x80, 0xbf, 0x0f}, {0xed, 0xed, 3, 0x80, 0x9f, 0x0f},
    {0xee, 0xef, 3, 0x80, 0xbf, 0x0f}, {0xf0, 0xf0, 4, 0x90, 0xbf, 0x07},
    {0xf1, 0xf3, 4, 0x80, 0xbf, 0x07}, {0xf4, 0xf4, 4, 0x80, 0x8f, 0x07},
};

const LeadRule* rule_for(std::uint8_t lead) {
  for (const LeadRule& rule : kRules) {
    if (lead >= rule.first_lo && lead <= rule.first_hi) return &rule;
  }
  return nullptr;
}

std::uint8_t byte_at(std::string_view text, std::size_t i) {
  return static_cast<std::uint8_t>(text[i]);
}

// The value of the well-formed sequence of `length` bytes starting `text`.
char32_t decode_valid(std::string_view text, std::size_t length) {
  const std::uint8_t lead = byte_at(text, 0);
  if (length == 1) return lead;
  char32_t c = lead & rule_for(lead)->lead_bits;
  for (std::size_t k = 1; k < length; ++k) {
    c = (c << kBitsPerContinuation) | (byte_at(text, k) & kContinuationBits);
  }
  return c;
}

// Length of the white-space character that starts `text`, or 0.
std::size_t leading_space(std::string_view text) {
  for (std::size_t n = 1; n <= kLongestSpaceSize && n <= text.size(); ++n) {
    if (auto c = decode_code_point(text.substr(0, n)); c && is_unicode_space(*c)) return n;
  }
  return 0;
}

// Length of the white-space character that ends `text`, or 0.
std::size_t trailing_space(std::string_view text) {
  for (std::size_t n = 1; n <= kLongestSpaceSize && n <= text.size(); ++n) {
    if (auto c = decode_code_point(text.substr(text.size() - n)); c && is_unicode_space(*c)) {
      return n;
    }
  }
  return 0;
}

}  // namespace

bool is_utf8_continuation(std::uint8_t byte) {
  return (byte & kContinuationMask) == kContinuationTag;
}

bool is_utf8(ByteView bytes) {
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
      if (!is_utf8_continuation(bytes[i + k])) return false;
    }
    i += rule->length;
  }
  return true;
}

std::size_t utf8_sequence_length(std::string_view text) {
  const std::uint8_t lead = byte_at(text, 0);
  if (lead < kAsciiEnd) return 1;
  const LeadRule* rule = rule_for(lead);
  if (rule == nullptr) return 0;
  for (std::size_t k = 1; k < rule->length; ++k) {
    if (k >= text.size()) return kUtf8Truncated;
    const std::uint8_t b = byte_at(text, k);
    const std::uint8_t lo = k == 1 ? rule->second_lo : kContinuationTag;
    const std::uint8_t hi = k == 1 ? rule->second_hi : kContinuationTag | kContinuationBits;
    if (b < lo || b > hi) return 0;
  }
  return rule->length;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const std::size_t length = utf8_sequence_length(text.substr(pos));
  if (length == 0 || length == kUtf8Truncated) {
    ++pos;
    return kReplacementCharacter;
  }
  const char32_t c = decode_valid(text.substr(pos), length);
  pos += length;
  return c;
}

std::optional<char32_t> decode_code_point(std::string_view bytes) {
  if (bytes.empty() || utf8_sequence_length(bytes) != bytes.size()) return std::nullopt;
  return decode_valid(bytes, bytes.size());
}

std::size_t encode_utf8(char32_t cp, char (&out)[kMaxUtf8SequenceSize]) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

void append_utf8(std::string& out, char32_t code_point) {
  char buffer[kMaxUtf8SequenceSize];
  out.append(buffer, encode_utf8(code_point, buffer));
}

std::string to_utf8_lossy(std::string_view bytes) {
  if (is_utf8(bytes)) return std::string(bytes);
  std::string out;
  // Room for the worst case (every byte replaced) at once: a caller that
  // decodes a secret wipes the result, and growing would leave copies behind.
  out.reserve(bytes.size() * kReplacementUtf8Size);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(bytes, pos);
    if (c == kReplacementCharacter && pos == start + 1) {
      append_utf8(out, kReplacementCharacter);
    } else {
      out.append(bytes.substr(start, pos - start));
    }
  }
  return out;
}

// The characters of the Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0a:
    case 0x0b:
    case 0x0c:
    case 0x0d:
    case 0x20:
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

std::string_view trim_unicode_space(std::string_view text) {
  while (std::size_t n = leading_space(text))
    text.remove_prefix(n);
  while (std::size_t n = trailing_space(text))
    text.remove_suffix(n);
  return text;
}

}  // namespace zentra::base
