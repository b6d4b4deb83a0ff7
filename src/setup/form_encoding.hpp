// The two URL encodings of the sign-in: `percent_encode` for query values of
// the authorize address (RFC 3986: only letters, digits and "-._~" stay), and
// the form serializer for the token request body
// (application/x-www-form-urlencoded as browsers write it: a space becomes
// "+", only letters, digits and "*-._" stay).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zentra::setup {

std::string percent_encode(std::string_view text);

using FormField = std::pair<std::string_view, std::string_view>;

// "name=value" pairs joined by "&", in the given order, written into one
// allocation (the caller may wipe it).
std::string form_urlencode(std::span<const FormField> fields);

}  // namespace zentra::setup
