#include "setup/request_guard.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "base/ascii.hpp"

namespace zentra::setup {
namespace {

constexpr std::array<std::string_view, 2> kLoopbackNames = {"127.0.0.1", "localhost"};
constexpr std::string_view kPageScheme = "http://";
constexpr std::string_view kPostMethod = "POST";
constexpr std::string_view kGetMethod = "GET";
constexpr std::string_view kSignInStartPath = "/auth/start";
// Reachable from anywhere: a link to the setup address may be on any page,
// and the sign-in server comes back to the callback through a cross-site
// redirect (its one-time state guards it).
constexpr std::array<std::string_view, 2> kOpenPaths = {"/", "/callback"};
// The Sec-Fetch-Site values of a request the setup page itself made
// ("same-origin") or the user asked for directly ("none": typed, bookmarked,
// opened by the host). "same-site" is refused too: for a loopback address it
// only means another port of the same address, another program's page.
constexpr std::array<std::string_view, 2> kOwnFetchSites = {"same-origin", "none"};

// "127.0.0.1:{port}" or "localhost:{port}" (host names ignore case).
bool is_own_authority(std::string_view authority, std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  if (!authority.ends_with(suffix)) return false;
  authority.remove_suffix(suffix.size());
  for (auto name : kLoopbackNames) {
    if (base::equal_ignoring_ascii_case(authority, name)) return true;
  }
  return false;
}

bool is_own_origin(std::string_view origin, std::uint16_t port) {
  if (!origin.starts_with(kPageScheme)) return false;
  origin.remove_prefix(kPageScheme.size());
  return is_own_authority(origin, port);
}

bool changes_state(const SetupRequest& request) {
  return request.method == kPostMethod || request.path == kSignInStartPath;
}

bool reachable_from_other_sites(const SetupRequest& request) {
  return request.method == kGetMethod &&
         std::ranges::find(kOpenPaths, request.path) != kOpenPaths.end();
}

bool is_own_fetch_site(std::string_view site) {
  return std::ranges::find(kOwnFetchSites, site) != kOwnFetchSites.end();
}

}  // namespace

bool request_allowed(const SetupRequest& request, std::uint16_t port) {
  for (auto host : header_values(request.headers, "Host")) {
    if (!is_own_authority(host, port)) return false;
  }
  if (changes_state(request)) {
    for (auto origin : header_values(request.headers, "Origin")) {
      if (!is_own_origin(origin, port)) return false;
    }
  }
  if (!reachable_from_other_sites(request)) {
    for (auto site : header_values(request.headers, "Sec-Fetch-Site")) {
      if (!is_own_fetch_site(site)) return false;
    }
  }
  return true;
}

}  // namespace zentra::setup
