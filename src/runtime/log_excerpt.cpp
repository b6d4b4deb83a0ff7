#include "runtime/log_excerpt.hpp"

#include <cstdint>

#include "base/utf8.hpp"

namespace zentra::runtime {
namespace {

bool is_continuation_byte(char c) {
  return base::is_utf8_continuation(static_cast<std::uint8_t>(c));
}

// The longest UTF-8 sequence has three continuation bytes after its lead.
constexpr std::size_t kMaxContinuationBytes = base::kMaxUtf8SequenceSize - 1;

}  // namespace

std::string log_excerpt(std::string_view text) {
  if (text.size() <= kLogExcerptBytes) return std::string(text);
  std::size_t cut = kLogExcerptBytes;
  // Step back to the start of the sequence the cut would split; a text that
  // is not UTF-8 at all is cut at the limit.
  for (std::size_t back = 0;
       back < kMaxContinuationBytes && cut > 0 && is_continuation_byte(text[cut]); ++back) {
    --cut;
  }
  if (is_continuation_byte(text[cut])) cut = kLogExcerptBytes;
  std::string out(text.substr(0, cut));
  out.append("...[").append(std::to_string(text.size() - cut)).append(" more bytes]");
  return out;
}

}  // namespace zentra::runtime
