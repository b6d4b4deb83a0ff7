// Keeps other web pages out of the setup server. A page on another site can
// make the browser send requests to 127.0.0.1 (and, through DNS rebinding,
// read the replies), so a request is refused when it names another host in
// its Host field, and a state-changing request (every POST, and the sign-in
// start) is refused when its Origin is not the setup page's own. Requests
// without these fields (tools on this machine) pass. The router asks it
// before routing.
#pragma once

#include <cstdint>

#include "setup/setup_request.hpp"

namespace zentra::setup {

bool request_allowed(const SetupRequest& request, std::uint16_t port);

}  // namespace zentra::setup
