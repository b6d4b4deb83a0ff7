// The host's settings: the addresses of the outside services and the sign-in
// client id. Each has a build-time default (a CMake cache variable of the same
// name) that the environment variable ZENTRA_API_URL, ZENTRA_SIGN_IN_URL,
// ZENTRA_SIGN_IN_CLIENT_ID, ZENTRA_RELEASE_URL or ZENTRA_WEB_CLIENT_URL
// overrides; tests and the local development cloud point the host at fakes
// this way. The host reads them once as it starts (`run_host`, or the
// `--check-update` mode) and hands them on; they are fixed while it runs.
// ZENTRA_HAND_OVER_SECONDS, when set, lengthens the two waits of an update
// hand-over, for builds that start too slowly for them (sanitized test builds).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zentra::base {

struct Settings {
  std::string account_api_base_url;  // ZENTRA_API_URL
  std::string sign_in_base_url;      // ZENTRA_SIGN_IN_URL
  std::string sign_in_client_id;     // ZENTRA_SIGN_IN_CLIENT_ID
  std::string release_base_url;      // ZENTRA_RELEASE_URL
  std::string web_client_url;        // ZENTRA_WEB_CLIENT_URL
  // ZENTRA_HAND_OVER_SECONDS: both waits of an update hand-over (the old
  // build's for the ready file, the new build's for its agent). Whole seconds
  // from 1 to 3600; unset or anything else, each wait keeps its own limit.
  std::optional<std::chrono::seconds> hand_over_wait;
  bool operator==(const Settings&) const = default;
};

// One environment variable: its value when it is set (and not empty).
using EnvironmentReader = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> process_environment(std::string_view name);

// The build's defaults, each replaced by its variable when that is set and not
// empty. Base addresses lose trailing "/" so that paths can be appended.
Settings read_settings(const EnvironmentReader& environment = process_environment);

}  // namespace zentra::base
