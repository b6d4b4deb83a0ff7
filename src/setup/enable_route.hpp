// POST /api/enable: registers the PC at the account server with the signed-in
// account, stores the registration and the PIN, sets auto-start and tells the
// network service. The route's single entry; the router awaits it.
#pragma once

#include <expected>
#include <functional>
#include <string_view>

#include "http/http_client.hpp"
#include "runtime/asio.hpp"
#include "setup/setup_context.hpp"
#include "setup/setup_response.hpp"

namespace zentra::setup {

// Makes the client of the challenge and registration requests.
using SetupClientMaker = std::function<std::expected<http::HttpClient, http::HttpError>()>;

// `body` is the request body (JSON); it stays valid while the call runs. The
// requests go through make_setup_http_client().
asio::awaitable<SetupResponse> enable_host(SetupContext& context, std::string_view body);

// The same with another client, so that tests can shorten the time-outs.
asio::awaitable<SetupResponse> enable_host(SetupContext& context, std::string_view body,
                                           SetupClientMaker make_client);

}  // namespace zentra::setup
