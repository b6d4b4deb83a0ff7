// Keeps other web pages out of the setup server. A page on another site can
// make the browser send requests to 127.0.0.1 (and, through DNS rebinding,
// read the replies), so a request is refused when it names another host in
// its Host field; a state-changing request (every POST, and the sign-in
// start) is refused when its Origin is not the setup page's own; and every
// request but the page and the sign-in callback is refused when the browser
// marks it (Sec-Fetch-Site) as sent from another site, which covers the
// requests that carry no Origin: an image, a no-cors fetch, a link followed.
// Requests without these fields (tools on this machine, older browsers)
// pass. The router asks it before routing.
#pragma once

#include <cstdint>

#include "setup/setup_request.hpp"

namespace zentra::setup {

bool request_allowed(const SetupRequest& request, std::uint16_t port);

}  // namespace zentra::setup
