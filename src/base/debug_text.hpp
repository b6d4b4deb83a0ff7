// Text as it appears inside the debug form of an error: in double quotes, with
// quotation marks, backslashes and control characters escaped, so that a text
// from outside cannot forge or break a log line. Used by every error type that
// shows a received text.
#pragma once

#include <string>
#include <string_view>

namespace zentra::base {

std::string debug_quoted(std::string_view text);

}  // namespace zentra::base
