#include "setup/setup_http_client.hpp"

namespace zentra::setup {

std::expected<http::HttpClient, http::HttpError> make_setup_http_client() {
  return http::HttpClient::build(http::ClientSettings{
      .connect_timeout = kSetupConnectTimeout,
      .total_timeout = kSetupTotalTimeout,
  });
}

}  // namespace zentra::setup
