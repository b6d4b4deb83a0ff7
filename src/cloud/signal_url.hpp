// The signalling WebSocket address: the account server's base address with
// its scheme turned into ws/wss, "/v1/signal?ticket=" and the ticket as it
// came. Used by the signalling client for every connection attempt.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "cloud/server_api_error.hpp"

namespace zentra::cloud {

// Trailing slashes of `base` are dropped; "https://" becomes "wss://" and
// "http://" "ws://" (exact, lower case); the ticket is not escaped. Any other
// base fails with BadUrl carrying `base` exactly as given.
std::expected<std::string, ServerApiError> signal_ws_url(std::string_view base,
                                                         std::string_view ticket);

}  // namespace zentra::cloud
