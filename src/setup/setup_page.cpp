#include "setup/setup_page.hpp"

#include <array>
#include <utility>

#include "base/json_writer.hpp"
#include "base/utf8.hpp"

namespace zentra::setup {

// setup_page.html, built in by cmake/embed_text.cmake.
extern const std::string_view kSetupPageTemplate;

namespace {

// The one JSON string literal of the page's script that stands for the address.
constexpr std::string_view kWebClientUrlMarker = "\"@ZENTRA_WEB_CLIENT_URL@\"";

// Inside a JSON string these may be written as escapes without changing the
// value; written raw, "<" and ">" could close the script element ("</script>")
// or open a comment, and U+2028/U+2029 end a line in older scripts.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kScriptEscapes = {{
    {"<", "\\u003c"},
    {">", "\\u003e"},
    {"&", "\\u0026"},
    {"\u2028", "\\u2028"},
    {"\u2029", "\\u2029"},
}};

std::string script_string_literal(std::string_view text) {
  const std::string json = base::json_string(base::to_utf8_lossy(text));
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size();) {
    bool escaped = false;
    for (const auto& [raw, escape] : kScriptEscapes) {
      if (std::string_view(json).substr(i).starts_with(raw)) {
        out += escape;
        i += raw.size();
        escaped = true;
        break;
      }
    }
    if (!escaped) out += json[i++];
  }
  return out;
}

}  // namespace

std::string setup_page(std::string_view web_client_url) {
  std::string page(kSetupPageTemplate);
  const auto at = page.find(kWebClientUrlMarker);
  if (at != std::string::npos) {
    page.replace(at, kWebClientUrlMarker.size(), script_string_literal(web_client_url));
  }
  return page;
}

}  // namespace zentra::setup
