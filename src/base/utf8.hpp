// UTF-8, written once: strict validation (no overlong forms, surrogates,
// values above U+10FFFF or cut-off sequences), encoding of one code point,
// lossy decoding where every byte that is not part of a well-formed sequence
// becomes U+FFFD, and trimming of Unicode white space. The protobuf codec and
// the JSON reader validate with it; texts from outside (names, child-process
// output) are cleaned with it before they are kept; the SDP reader, the
// release check and the setup wizard trim with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace zentra::base {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;
inline constexpr std::size_t kMaxUtf8SequenceSize = 4;
// utf8_sequence_length's answer when the text ends inside a sequence.
inline constexpr std::size_t kUtf8Truncated = static_cast<std::size_t>(-1);

bool is_utf8(ByteView bytes);
inline bool is_utf8(std::string_view text) {
  return is_utf8(as_bytes(text));
}

// Whether `byte` continues a sequence (10xxxxxx) rather than starting one.
bool is_utf8_continuation(std::uint8_t byte);

// Length of the well-formed sequence that starts `text` (1 for ASCII), 0 when
// it is malformed, kUtf8Truncated when the text ends inside it. `text` is not
// empty.
std::size_t utf8_sequence_length(std::string_view text);

// The code point at `pos`, advancing past it; a byte that starts no
// well-formed sequence is read as U+FFFD and skipped alone.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// The code point `bytes` encodes if they are exactly one well-formed sequence.
std::optional<char32_t> decode_code_point(std::string_view bytes);

// The UTF-8 form of a scalar value into `out`; returns its length.
std::size_t encode_utf8(char32_t code_point, char (&out)[kMaxUtf8SequenceSize]);
void append_utf8(std::string& out, char32_t code_point);

// `bytes` as valid UTF-8: well-formed sequences kept, every other byte U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Whether `c` has the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// `text` without its leading and trailing Unicode white space; bytes that are
// not UTF-8 are not white space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace zentra::base
