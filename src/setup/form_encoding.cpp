#include "setup/form_encoding.hpp"

#include "base/percent_encoding.hpp"

namespace zentra::setup {
namespace {

// "=" after the name and "&" before the next field.
constexpr std::size_t kSeparatorsPerField = 2;

}  // namespace

std::string form_urlencode(std::span<const FormField> fields) {
  // The longest the text can get (every byte escaped, the separators) is
  // reserved at once: the form may carry a secret (the PKCE verifier) that
  // the caller wipes, and growing would leave unwiped copies behind.
  std::size_t longest = 0;
  for (const auto& [name, value] : fields) {
    longest += base::kPercentEscapeSize * (name.size() + value.size()) + kSeparatorsPerField;
  }
  std::string out;
  out.reserve(longest);
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    base::append_percent_encoded(out, name, base::PercentStyle::form);
    out.push_back('=');
    base::append_percent_encoded(out, value, base::PercentStyle::form);
  }
  return out;
}

}  // namespace zentra::setup
