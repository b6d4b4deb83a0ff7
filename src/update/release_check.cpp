#include "update/release_check.hpp"

#include "update/release_constants.hpp"
#include "update/release_verify.hpp"

namespace zentra::update {
namespace {

// A manifest answer is a few hundred bytes; the cap only guards memory against
// a server that sends without end within the time-out.
constexpr std::size_t kCheckBodyLimit = http::kDefaultBodyLimit;

UpdateError from_http(const http::HttpError& error) {
  return UpdateError(error.message());
}

}  // namespace

std::string check_url(const ReleaseConfig& config) {
  return config.base_url + "/check?platform=" + std::string(kPlatform) +
         "&channel=" + std::string(kChannel) +
         "&versionCode=" + std::to_string(config.version_code);
}

asio::awaitable<std::expected<std::optional<TolvakManifest>, UpdateError>> check_for_update(
    const http::HttpClient& client, const ReleaseConfig& config) {
  http::Request request{.url = check_url(config),
                        .total_timeout = config.check_timeout,
                        .body_limit = kCheckBodyLimit};
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(from_http(response.error()));
  if (auto status = response->error_for_status(); !status)
    co_return std::unexpected(from_http(status.error()));

  auto answer = read_check_response(response->body);
  if (!answer)
    co_return std::unexpected(from_http(http::HttpError::decode(answer.error().message())));
  if (auto valid = validate_release_manifest(answer->manifest, config.trusted_keys); !valid)
    co_return std::unexpected(valid.error());
  if (answer->manifest.version_code <= config.version_code)
    co_return std::optional<TolvakManifest>();
  co_return std::optional<TolvakManifest>(std::move(answer->manifest));
}

}  // namespace zentra::update
