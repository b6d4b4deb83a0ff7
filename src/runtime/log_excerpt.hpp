// Texts that come from outside the host (a server's error body, ids and codes
// in signalling messages) enter a log line through `log_excerpt`, so that no
// peer can make one line, or the log, as large as it likes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zentra::runtime {

// The most bytes of an outside text that a log line keeps.
inline constexpr std::size_t kLogExcerptBytes = 300;

// `text` itself when it fits in kLogExcerptBytes; otherwise its start, cut
// before any UTF-8 sequence the limit would split, followed by
// "...[N more bytes]" naming how much was left out.
std::string log_excerpt(std::string_view text);

}  // namespace zentra::runtime
