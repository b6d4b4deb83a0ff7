// The sign-in routes of the setup wizard: an OAuth authorization code grant
// with PKCE (S256) and a DPoP key made fresh for each sign-in.
// GET /auth/start begins a sign-in and answers {"url": the authorize
// address}; GET /callback takes the browser back from the sign-in server,
// exchanges the code, reads who signed in and keeps the result in the
// LoginSession. Only the callback of the newest /auth/start is accepted, and
// only once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/asio.hpp"
#include "setup/setup_context.hpp"
#include "setup/setup_response.hpp"

namespace zentra::setup {

inline constexpr std::string_view kSignInScope = "openid profile offline_access";

SetupResponse auth_start(SetupContext& context);

// `query` is what follows "?" in the callback's target.
asio::awaitable<SetupResponse> auth_callback(SetupContext& context, std::string_view query);

// "http://127.0.0.1:{port}/callback"
std::string sign_in_redirect_uri(std::uint16_t port);

}  // namespace zentra::setup
