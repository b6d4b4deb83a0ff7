// How an outside text enters a log line. Never crashes; whatever the bytes,
// the excerpt is valid UTF-8 without a control character (C0, DEL or C1), so
// it can neither start a line nor steer a terminal, and it keeps to the
// limit plus the "...[N more bytes]" that counts the rest.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "runtime/log_excerpt.hpp"

namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7f;
constexpr char32_t kFirstC1 = 0x80;
constexpr char32_t kLastC1 = 0x9f;
// "...[" + up to 20 digits + " more bytes]".
constexpr std::size_t kMaxSuffixBytes = 36;

bool has_control(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < kFirstPrintable || byte == kDelete) return true;
    const char32_t c = zentra::base::next_code_point(text, at);
    if (c >= kFirstC1 && c <= kLastC1) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string excerpt = zentra::runtime::log_excerpt(text);
  if (!zentra::base::is_utf8(excerpt)) std::abort();
  if (has_control(excerpt)) std::abort();
  if (excerpt.size() > zentra::runtime::kLogExcerptBytes + kMaxSuffixBytes) std::abort();
  // A text with nothing to escape that fits is kept as it is.
  if (zentra::base::is_utf8(text) && !has_control(text) &&
      text.size() <= zentra::runtime::kLogExcerptBytes && excerpt != text) {
    std::abort();
  }
  return 0;
}
