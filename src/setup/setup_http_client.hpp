// The HTTP client of the setup wizard's outgoing requests (sign-in token and
// userinfo, registration challenge and registration): a fresh one per
// action, with a 10 s connect and a 30 s total time-out so that a server that
// never answers cannot leave the page waiting for ever, and no redirects.
#pragma once

#include <chrono>
#include <expected>

#include "http/http_client.hpp"

namespace zentra::setup {

inline constexpr auto kSetupConnectTimeout = std::chrono::seconds(10);
inline constexpr auto kSetupTotalTimeout = std::chrono::seconds(30);

std::expected<http::HttpClient, http::HttpError> make_setup_http_client();

}  // namespace zentra::setup
