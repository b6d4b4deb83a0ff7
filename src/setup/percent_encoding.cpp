#include "setup/percent_encoding.hpp"

namespace zentra::setup {
namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";

bool is_alphanumeric(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

void append_escape(std::string& out, char c) {
  const auto byte = static_cast<unsigned char>(c);
  out.push_back('%');
  out.push_back(kHexDigits[byte >> 4]);
  out.push_back(kHexDigits[byte & 0x0F]);
}

template <class KeepsByte>
void encode_into(std::string& out, std::string_view text, bool space_as_plus, KeepsByte keeps) {
  for (char c : text) {
    if (keeps(c)) {
      out.push_back(c);
    } else if (space_as_plus && c == ' ') {
      out.push_back('+');
    } else {
      append_escape(out, c);
    }
  }
}

bool url_unreserved(char c) {
  return is_alphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool form_unreserved(char c) {
  return is_alphanumeric(c) || c == '*' || c == '-' || c == '.' || c == '_';
}

}  // namespace

std::string percent_encode(std::string_view text) {
  std::string out;
  encode_into(out, text, false, url_unreserved);
  return out;
}

std::string form_urlencode(std::span<const FormField> fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    encode_into(out, name, true, form_unreserved);
    out.push_back('=');
    encode_into(out, value, true, form_unreserved);
  }
  return out;
}

}  // namespace zentra::setup
