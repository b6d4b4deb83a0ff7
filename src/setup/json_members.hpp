// The members of a JSON answer that the sign-in and the registration read
// ("access_token", "sub", "nonce", "deviceToken", "device", ...). The whole
// text must be JSON; a member of another type than wanted, or a top level
// that is not an object, simply gives no value (the caller names what is
// missing). A repeated member counts with its last value.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json_reader.hpp"
#include "base/secret.hpp"

namespace zentra::setup {

using StringMembers = std::map<std::string, base::SecretString, std::less<>>;

std::expected<StringMembers, base::JsonError> read_string_members(
    std::string_view text, std::span<const std::string_view> names);

// The text of the member `name` exactly as written, when it is an object;
// nothing when it is absent or of another type.
std::expected<std::optional<std::string>, base::JsonError> read_object_member(
    std::string_view text, std::string_view name);

}  // namespace zentra::setup
