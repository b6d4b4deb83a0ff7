// Texts that come from outside the host (a server's error body, ids and codes
// in signalling messages, a peer's close reason) enter a log line through
// `log_excerpt`, so that no peer can start a line of its own, steer the
// terminal that shows the log, make a line look other than what it holds, or
// make one line, or the log, as large as it likes. The host's own texts
// around them are written as they are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zentra::runtime {

// The most bytes of an outside text that a log line keeps, counted after
// escaping: a line's share stays this size whatever the text holds.
inline constexpr std::size_t kLogExcerptBytes = 300;

// `text` with line feed, carriage return and backslash written "\n", "\r" and
// "\\"; every other C0 control, DEL, C1 control (U+0080-U+009F) and byte
// outside well-formed UTF-8 written "\xNN" per byte (lowercase hex); the
// characters that change how a line looks without showing themselves (line
// and paragraph separators U+2028-U+2029, and every format character or
// default-ignorable code point of base::is_format_or_ignorable: bidi
// controls, zero-width characters, the BOM, variation selectors, tag
// characters and the like) written "\u{XXXX}" (uppercase hex, four digits, or
// five or six above U+FFFF); other UTF-8 characters are kept. So every
// backslash of the result starts one of these escapes, and a reader can undo
// them. When that is longer than kLogExcerptBytes, it ends before the first
// character or escape that would pass the limit, followed by
// "...[N more bytes]" where N counts the bytes of `text` left out.
std::string log_excerpt(std::string_view text);

}  // namespace zentra::runtime
