// The body of the sign-in's token request: application/x-www-form-urlencoded
// as browsers write it (base/percent_encoding.hpp, form style).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zentra::setup {

using FormField = std::pair<std::string_view, std::string_view>;

// "name=value" pairs joined by "&", in the given order, written into one
// allocation (the caller may wipe it).
std::string form_urlencode(std::span<const FormField> fields);

}  // namespace zentra::setup
