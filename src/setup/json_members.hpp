// The string members of a JSON answer that the sign-in reads ("access_token",
// "sub", "name", "preferred_username"). The whole text must be JSON; a member
// that is not a string, or a top level that is not an object, simply gives
// no value (the caller names what is missing). A repeated member counts with
// its last value.
#pragma once

#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/json_reader.hpp"
#include "base/secret.hpp"

namespace zentra::setup {

using StringMembers = std::map<std::string, base::SecretString, std::less<>>;

std::expected<StringMembers, base::JsonError> read_string_members(
    std::string_view text, std::span<const std::string_view> names);

}  // namespace zentra::setup
