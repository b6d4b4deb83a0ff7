// The texts the EasyTier runner takes from outside: a grant's expiry and
// address (from the account server) and the child's output (cut into
// lines), and the quoting of grant texts into the configuration. Never
// crashes; every line is valid UTF-8 without a line feed, whatever the
// chunking; a quoted text holds no raw control character.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"
#include "cloud/et_config.hpp"
#include "cloud/et_grant.hpp"
#include "cloud/et_lines.hpp"

namespace {

// U+FFFD takes three bytes for each byte it replaces.
bool valid_line(std::string_view line) {
  return zentra::base::is_utf8(line) && line.find('\n') == std::string_view::npos &&
         line.size() <= zentra::cloud::kEtMaxLineBytes * 3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zentra::cloud::parse_rfc3339(text);
  if (auto address = zentra::cloud::parse_dotted_ipv4(text)) {
    if (address->to_string() != text) std::abort();
  }
  for (const char c : zentra::cloud::toml_quote(text)) {
    if (static_cast<unsigned char>(c) < 0x20) std::abort();
  }
  // The first byte picks a chunk size, so that lines are cut at odd places.
  const std::size_t chunk = size == 0 ? 1 : 1 + data[0] % 17;
  zentra::cloud::EtLineSplitter splitter;
  for (std::size_t at = 0; at < size; at += chunk) {
    const auto piece = zentra::base::ByteView(data + at, std::min(chunk, size - at));
    for (const auto& line : splitter.feed(piece)) {
      if (!valid_line(line)) std::abort();
    }
  }
  if (auto last = splitter.finish(); last && !valid_line(*last)) std::abort();
  return 0;
}
