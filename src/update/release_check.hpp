// Asks the release server whether a newer build exists for this platform and
// channel. Every manifest received is verified and checked before its version
// is looked at; only a newer one is returned. Nothing is written to disk or to
// the log: run_host and `--check-update` report the outcome.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "http/http_client.hpp"
#include "runtime/asio.hpp"
#include "update/release_config.hpp"
#include "update/release_manifest.hpp"
#include "update/update_error.hpp"

namespace zentra::update {

// The check address: base, "/check?platform=...&channel=stable&versionCode=N".
std::string check_url(const ReleaseConfig& config);

// A newer verified release, nothing when the newest is not newer than the
// running build, or an error (the HTTP client's texts for transport, status
// and decoding failures; the manifest checks' texts).
asio::awaitable<std::expected<std::optional<TolvakManifest>, UpdateError>> check_for_update(
    const http::HttpClient& client, const ReleaseConfig& config);

}  // namespace zentra::update
