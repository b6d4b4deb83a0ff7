// The setup server's request handler: parses one request, refuses foreign
// pages (request_guard.hpp) and routes by exact method and path to the page,
// the status, the sign-in and the registration routes; anything else gets
// the 404 reply. Some routes wait on network requests, so it is a coroutine.
#pragma once

#include <string_view>

#include "runtime/asio.hpp"
#include "setup/setup_context.hpp"
#include "setup/setup_response.hpp"

namespace zentra::setup {

// `request_text` (valid UTF-8) stays valid while the call runs.
asio::awaitable<SetupResponse> setup_handle_request(std::string_view request_text,
                                                    SetupContext& context);

}  // namespace zentra::setup
