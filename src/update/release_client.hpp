// The HTTP client of the release check and the download: redirects are not
// followed (the HTTP client never does), connecting may take 4 s, each request
// sets its own total time-out, and nothing is sent but what the request gives.
// run_host and `--check-update` each build one.
#pragma once

#include <chrono>
#include <expected>

#include "http/http_client.hpp"
#include "update/update_error.hpp"

namespace zentra::update {

inline constexpr std::chrono::seconds kReleaseConnectTimeout{4};

std::expected<http::HttpClient, UpdateError> make_release_client();

}  // namespace zentra::update
