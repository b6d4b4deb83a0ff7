#include "runtime/log_excerpt.hpp"

#include <algorithm>

#include "base/unicode_format.hpp"
#include "base/utf8.hpp"

namespace zentra::runtime {
namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7f;
constexpr unsigned char kFirstNonAscii = 0x80;
// U+0080 to U+009F, the C1 controls, are 0xc2 followed by 0x80 to 0x9f in
// UTF-8: terminals act on some of them (0x9b opens a control sequence).
constexpr unsigned char kC1Lead = 0xc2;
constexpr unsigned char kLastC1 = 0x9f;
constexpr std::size_t kC1Size = 2;
constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";
constexpr unsigned kNibbleBits = 4;
constexpr char32_t kNibbleMask = 0xf;
constexpr unsigned kByteHexDigits = 2;
// A character written "\u{...}" has at least four hex digits, and as many
// more as it needs (up to six, for U+10FFFF).
constexpr unsigned kMinCodePointHexDigits = 4;
constexpr unsigned kMaxCodePointHexDigits = 6;
constexpr char32_t kLineSeparator = 0x2028;
constexpr char32_t kParagraphSeparator = 0x2029;

// Characters that change how a line looks while showing nothing of their own:
// line and paragraph separators, which some editors break lines at, and
// every format or default-ignorable character (bidi controls, zero-width
// spaces and joiners, fillers, variation selectors, tag characters that can
// carry a hidden text of their own).
bool is_invisible(char32_t c) {
  return c == kLineSeparator || c == kParagraphSeparator || base::is_format_or_ignorable(c);
}

unsigned code_point_hex_digits(char32_t c) {
  unsigned digits = kMinCodePointHexDigits;
  while (digits < kMaxCodePointHexDigits && (c >> (digits * kNibbleBits)) != 0)
    ++digits;
  return digits;
}

void append_hex(std::string& out, char32_t value, unsigned digits, std::string_view table) {
  for (unsigned shift = digits * kNibbleBits; shift > 0;) {
    shift -= kNibbleBits;
    out.append(1, table[(value >> shift) & kNibbleMask]);
  }
}

void append_byte_escapes(std::string& out, std::string_view bytes) {
  for (const char ch : bytes) {
    out.append("\\x");
    append_hex(out, static_cast<unsigned char>(ch), kByteHexDigits, kLowerHexDigits);
  }
}

// The log form of the character (or stray byte) that starts `rest` into
// `piece`; returns how many bytes of `rest` it stands for.
std::size_t next_piece(std::string_view rest, std::string& piece) {
  piece.clear();
  const auto first = static_cast<unsigned char>(rest.front());
  switch (first) {
    case '\n':
      piece = "\\n";
      return 1;
    case '\r':
      piece = "\\r";
      return 1;
    case '\\':
      piece = "\\\\";
      return 1;
    default:
      break;
  }
  std::size_t size = base::utf8_sequence_length(rest);
  if (size == 0 || size == base::kUtf8Truncated) size = 1;
  const std::string_view character = rest.substr(0, size);
  const bool control =
      first < kFirstPrintable || first == kDelete ||
      (size == kC1Size && first == kC1Lead && static_cast<unsigned char>(character[1]) <= kLastC1);
  // A byte that begins no well-formed sequence.
  const bool stray = size == 1 && first >= kFirstNonAscii;
  if (control || stray) {
    append_byte_escapes(piece, character);
    return size;
  }
  if (size > 1) {
    const char32_t code_point = base::decode_code_point(character).value_or(0);
    if (is_invisible(code_point)) {
      piece.append("\\u{");
      append_hex(piece, code_point, code_point_hex_digits(code_point), kUpperHexDigits);
      piece.append("}");
      return size;
    }
  }
  piece.assign(character);
  return size;
}

}  // namespace

std::string log_excerpt(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kLogExcerptBytes));
  std::string piece;
  std::size_t used = 0;
  while (used < text.size()) {
    const std::size_t taken = next_piece(text.substr(used), piece);
    if (out.size() + piece.size() > kLogExcerptBytes) break;
    out += piece;
    used += taken;
  }
  if (used < text.size()) {
    out.append("...[").append(std::to_string(text.size() - used)).append(" more bytes]");
  }
  return out;
}

}  // namespace zentra::runtime
