#include "base/percent_encoding.hpp"

namespace zentra::base {
namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";
constexpr unsigned kNibbleBits = 4;
constexpr unsigned kLowNibble = 0x0F;

bool is_alphanumeric(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool keeps(PercentStyle style, char c) {
  if (is_alphanumeric(c) || c == '-' || c == '.' || c == '_') return true;
  return style == PercentStyle::uri ? c == '~' : c == '*';
}

}  // namespace

void append_percent_encoded(std::string& out, std::string_view text, PercentStyle style) {
  for (const char c : text) {
    if (keeps(style, c)) {
      out.push_back(c);
    } else if (style == PercentStyle::form && c == ' ') {
      out.push_back('+');
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHexDigits[byte >> kNibbleBits]);
      out.push_back(kHexDigits[byte & kLowNibble]);
    }
  }
}

std::string percent_encode(std::string_view text) {
  std::string out;
  append_percent_encoded(out, text, PercentStyle::uri);
  return out;
}

}  // namespace zentra::base
