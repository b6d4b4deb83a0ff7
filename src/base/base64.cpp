#include "base/base64.hpp"

#include <array>

namespace zentra::base {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> reverse_table(std::string_view alphabet) {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kStandardReverse = reverse_table(kStandard);
constexpr auto kUrlSafeReverse = reverse_table(kUrlSafe);

std::string encode(ByteView bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = bytes[i] << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes `text` whose padding, if any, has already been removed; `tail` is the
// number of characters in the last group (0, 2 or 3).
std::expected<Bytes, Base64Error> decode_groups(std::string_view text,
                                                const std::array<std::uint8_t, 256>& table) {
  const std::size_t tail = text.size() % 4;
  if (tail == 1) return std::unexpected(Base64Error::InvalidLength);
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const std::uint8_t v = table[static_cast<unsigned char>(c)];
    if (v == kInvalid) {
      return std::unexpected(c == '=' ? Base64Error::InvalidPadding : Base64Error::InvalidSymbol);
    }
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // The bits left over belong to no byte: a canonical encoder writes zeros.
  if (acc != 0) return std::unexpected(Base64Error::NonCanonical);
  return out;
}

}  // namespace

std::string base64_error_text(Base64Error error) {
  switch (error) {
    case Base64Error::InvalidLength:
      return "invalid base64 length";
    case Base64Error::InvalidSymbol:
      return "invalid base64 symbol";
    case Base64Error::InvalidPadding:
      return "invalid base64 padding";
    case Base64Error::NonCanonical:
      return "non-canonical base64 (trailing bits set)";
  }
  return "invalid base64";
}

std::string encode_base64(ByteView bytes) {
  return encode(bytes, kStandard, true);
}

std::expected<Bytes, Base64Error> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(Base64Error::InvalidLength);
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  return decode_groups(text.substr(0, text.size() - padding), kStandardReverse);
}

std::string encode_base64url(ByteView bytes) {
  return encode(bytes, kUrlSafe, false);
}

std::expected<Bytes, Base64Error> decode_base64url(std::string_view text) {
  return decode_groups(text, kUrlSafeReverse);
}

}  // namespace zentra::base
