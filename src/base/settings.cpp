#include "base/settings.hpp"

#include <charconv>
#include <cstdlib>

namespace zentra::base {
namespace {

// The defaults come from the build (cmake/settings.cmake).
constexpr std::string_view kDefaultApiUrl = ZENTRA_DEFAULT_API_URL;
constexpr std::string_view kDefaultSignInUrl = ZENTRA_DEFAULT_SIGN_IN_URL;
constexpr std::string_view kDefaultSignInClientId = ZENTRA_DEFAULT_SIGN_IN_CLIENT_ID;
constexpr std::string_view kDefaultReleaseUrl = ZENTRA_DEFAULT_RELEASE_URL;
constexpr std::string_view kDefaultWebClientUrl = ZENTRA_DEFAULT_WEB_CLIENT_URL;

std::string setting(const EnvironmentReader& environment, std::string_view name,
                    std::string_view fallback) {
  auto value = environment(name);
  return value && !value->empty() ? std::move(*value) : std::string(fallback);
}

std::string base_url(std::string url) {
  while (!url.empty() && url.back() == '/')
    url.pop_back();
  return url;
}

std::optional<std::chrono::seconds> wait_seconds(const EnvironmentReader& environment,
                                                 std::string_view name) {
  constexpr long kMostSeconds = 3600;
  const auto value = environment(name);
  if (!value) return std::nullopt;
  long seconds = 0;
  const char* end = value->data() + value->size();
  const auto [stop, error] = std::from_chars(value->data(), end, seconds);
  if (error != std::errc{} || stop != end || seconds < 1 || seconds > kMostSeconds)
    return std::nullopt;
  return std::chrono::seconds(seconds);
}

}  // namespace

std::optional<std::string> process_environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Settings read_settings(const EnvironmentReader& environment) {
  return Settings{
      .account_api_base_url = base_url(setting(environment, "ZENTRA_API_URL", kDefaultApiUrl)),
      .sign_in_base_url = base_url(setting(environment, "ZENTRA_SIGN_IN_URL", kDefaultSignInUrl)),
      .sign_in_client_id = setting(environment, "ZENTRA_SIGN_IN_CLIENT_ID", kDefaultSignInClientId),
      .release_base_url = base_url(setting(environment, "ZENTRA_RELEASE_URL", kDefaultReleaseUrl)),
      .web_client_url =
          base_url(setting(environment, "ZENTRA_WEB_CLIENT_URL", kDefaultWebClientUrl)),
      .hand_over_wait = wait_seconds(environment, "ZENTRA_HAND_OVER_SECONDS"),
  };
}

}  // namespace zentra::base
