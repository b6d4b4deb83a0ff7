// POST /api/enable: registers the PC at the account server with the signed-in
// account, stores the registration and the PIN, sets auto-start and tells the
// network service. The route's single entry; the router awaits it.
#pragma once

#include <string_view>

#include "runtime/asio.hpp"
#include "setup/setup_context.hpp"
#include "setup/setup_response.hpp"

namespace zentra::setup {

// `body` is the request body (JSON); it stays valid while the call runs.
asio::awaitable<SetupResponse> enable_host(SetupContext& context, std::string_view body);

}  // namespace zentra::setup
