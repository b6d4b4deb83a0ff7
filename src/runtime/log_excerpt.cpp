#include "runtime/log_excerpt.hpp"

#include <algorithm>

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
constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr unsigned kNibbleBits = 4;
constexpr unsigned char kNibbleMask = 0xf;

void append_hex_escape(std::string& out, std::string_view bytes) {
  for (const char ch : bytes) {
    const auto byte = static_cast<unsigned char>(ch);
    out.append("\\x")
        .append(1, kHexDigits[byte >> kNibbleBits])
        .append(1, kHexDigits[byte & kNibbleMask]);
  }
}

// The log form of the character (or stray byte) that starts `rest` into
// `piece`; returns how many bytes of `rest` it stands for.
std::size_t next_piece(std::string_view rest, std::string& piece) {
  piece.clear();
  const auto first = static_cast<unsigned char>(rest.front());
  if (first == '\n') {
    piece = "\\n";
    return 1;
  }
  if (first == '\r') {
    piece = "\\r";
    return 1;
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
    append_hex_escape(piece, character);
  } else {
    piece.assign(character);
  }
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
