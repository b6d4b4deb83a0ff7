// The query of a setup request (what follows "?" in the target) as a map:
// pieces split at "&", keys kept as written, values with "+" and %XX decoded
// and then read as UTF-8 (invalid sequences become U+FFFD); a piece without
// "=" is skipped and a later key replaces an earlier one. The sign-in
// callback reads its "code" and "state" this way.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace zentra::setup {

using QueryMap = std::unordered_map<std::string, std::string>;

QueryMap parse_query(std::string_view query);

}  // namespace zentra::setup
