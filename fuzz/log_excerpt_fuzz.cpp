// How an outside text enters a log line. Never crashes; whatever the bytes,
// the excerpt is valid UTF-8 without a character it escapes (controls, line
// separators, and every format or default-ignorable character of the Unicode
// data: bidi and zero-width characters, variation selectors, tag characters),
// so it can neither start a line, nor steer a terminal, nor look other than it
// is; it keeps to the limit plus the "...[N more bytes]" that counts the rest;
// and a reader gets the text back from it, whole when it was not cut, its
// start when it was.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "runtime/log_excerpt.hpp"
#include "support/log_unescape.hpp"

namespace {

// "...[" + up to 20 digits + " more bytes]".
constexpr std::size_t kMaxSuffixBytes = 36;
constexpr std::string_view kCutMark = "...[";

bool has_escaped_character(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (zentra::testing::excerpt_escapes(zentra::base::next_code_point(text, at))) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string excerpt = zentra::runtime::log_excerpt(text);
  if (!zentra::base::is_utf8(excerpt)) std::abort();
  if (has_escaped_character(excerpt)) std::abort();
  if (excerpt.size() > zentra::runtime::kLogExcerptBytes + kMaxSuffixBytes) std::abort();
  // A text with nothing to escape that fits is kept as it is.
  if (zentra::base::is_utf8(text) && !has_escaped_character(text) &&
      text.find('\\') == std::string_view::npos &&
      text.size() <= zentra::runtime::kLogExcerptBytes && excerpt != text) {
    std::abort();
  }
  if (zentra::testing::log_unescape(excerpt) == text) return 0;
  // Not whole, so cut: what comes before the mark is the start of the text,
  // and the mark counts the rest.
  const std::size_t mark = excerpt.rfind(kCutMark);
  if (mark == std::string::npos) std::abort();
  const auto head = zentra::testing::log_unescape(std::string_view(excerpt).substr(0, mark));
  if (!head || !text.starts_with(*head)) std::abort();
  const std::string rest =
      std::string(kCutMark) + std::to_string(text.size() - head->size()) + " more bytes]";
  if (std::string_view(excerpt).substr(mark) != rest) std::abort();
  return 0;
}
