#include "setup/percent_encoding.hpp"

namespace zentra::setup {
namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";
// "%XX" for one byte.
constexpr std::size_t kEscapeSize = 3;
// "=" after the name and "&" before the next field.
constexpr std::size_t kSeparatorsPerField = 2;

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
  // The longest the text can get (every byte escaped, the separators) is
  // reserved at once: the form may carry a secret (the PKCE verifier) that
  // the caller wipes, and growing would leave unwiped copies behind.
  std::size_t longest = 0;
  for (const auto& [name, value] : fields) {
    longest += kEscapeSize * (name.size() + value.size()) + kSeparatorsPerField;
  }
  std::string out;
  out.reserve(longest);
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    encode_into(out, name, true, form_unreserved);
    out.push_back('=');
    encode_into(out, value, true, form_unreserved);
  }
  return out;
}

}  // namespace zentra::setup
