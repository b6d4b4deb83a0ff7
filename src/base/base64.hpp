// Strict base64. The standard form (keys, signatures, the roster) uses the
// standard alphabet with canonical "=" padding; the URL-safe form (sign-in
// values, proofs) uses "-" and "_" without padding. Decoding accepts only the
// canonical text: no whitespace, no missing or surplus padding, and no
// non-zero bits in the unused part of the last character.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace zentra::base {

enum class Base64Error { InvalidLength, InvalidSymbol, InvalidPadding, NonCanonical };

std::string base64_error_text(Base64Error error);

std::string encode_base64(ByteView bytes);
std::expected<Bytes, Base64Error> decode_base64(std::string_view text);

std::string encode_base64url(ByteView bytes);
std::expected<Bytes, Base64Error> decode_base64url(std::string_view text);

}  // namespace zentra::base
