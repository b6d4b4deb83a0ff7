#include "cloud/signal_url.hpp"

namespace zentra::cloud {
namespace {

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kHttp = "http://";
constexpr std::string_view kWss = "wss://";
constexpr std::string_view kWs = "ws://";
constexpr std::string_view kSignalPath = "/v1/signal?ticket=";

}  // namespace

std::expected<std::string, ServerApiError> signal_ws_url(std::string_view base,
                                                         std::string_view ticket) {
  std::string_view trimmed = base;
  while (trimmed.ends_with('/'))
    trimmed.remove_suffix(1);

  std::string url;
  if (trimmed.size() > kHttps.size() && trimmed.starts_with(kHttps)) {
    url.append(kWss).append(trimmed.substr(kHttps.size()));
  } else if (trimmed.size() >= kHttp.size() && trimmed.starts_with(kHttp)) {
    url.append(kWs).append(trimmed.substr(kHttp.size()));
  } else {
    return std::unexpected(ServerApiError::bad_url(std::string(base)));
  }
  url.append(kSignalPath).append(ticket);
  return url;
}

}  // namespace zentra::cloud
