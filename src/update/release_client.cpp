#include "update/release_client.hpp"

namespace zentra::update {

std::expected<http::HttpClient, UpdateError> make_release_client() {
  http::ClientSettings settings;
  settings.connect_timeout = kReleaseConnectTimeout;
  auto client = http::HttpClient::build(std::move(settings));
  if (!client) return std::unexpected(UpdateError(client.error().message()));
  return std::move(*client);
}

}  // namespace zentra::update
