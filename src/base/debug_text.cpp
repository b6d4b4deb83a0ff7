#include "base/debug_text.hpp"

#include <array>
#include <cstdio>

namespace zentra::base {
namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7f;
// U+0080 to U+009F, the C1 controls, are 0xc2 followed by 0x80 to 0x9f in
// UTF-8: terminals act on some of them (0x9b opens a control sequence).
constexpr unsigned char kC1Lead = 0xc2;
constexpr unsigned char kFirstC1 = 0x80;
constexpr unsigned char kLastC1 = 0x9f;

void append_escape(std::string& out, unsigned int code) {
  std::array<char, 12> escape{};
  std::snprintf(escape.data(), escape.size(), "\\u{%x}", code);
  out += escape.data();
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const auto c = static_cast<unsigned char>(ch);
    if (c == kC1Lead && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= kFirstC1 && next <= kLastC1) {
        append_escape(out, next);
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < kFirstPrintable || c == kDelete) {
          append_escape(out, c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace zentra::base
