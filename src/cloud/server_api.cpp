#include "cloud/server_api.hpp"

#include "base/json_writer.hpp"
#include "cloud/api_response.hpp"

namespace zentra::cloud {

namespace {

constexpr std::string_view kDevicesPath = "/v1/devices";
constexpr std::string_view kRosterPath = "/v1/roster";
constexpr std::string_view kSignalTicketPath = "/v1/signal/ticket";
constexpr std::string_view kEtCredentialPath = "/v1/et/credential";
constexpr std::string_view kTurnPath = "/v1/turn";
constexpr std::uint16_t kServiceUnavailable = 503;

std::expected<std::vector<state::DeviceView>, base::JsonError> read_device_list(
    std::string_view body) {
  auto response = state::read_devices_response(body);
  if (!response) return std::unexpected(std::move(response.error()));
  return std::move(response->devices);
}

std::expected<std::vector<state::Server>, base::JsonError> read_ice_servers(std::string_view body) {
  auto ice = state::read_ice(body);
  if (!ice) return std::unexpected(std::move(ice.error()));
  return std::move(ice->ice_servers);
}

}  // namespace

std::string et_credential_body(const std::vector<std::string>& occupied) {
  base::JsonWriter writer;
  writer.begin_object();
  writer.key("occupied");
  writer.begin_array();
  for (const std::string& address : occupied)
    writer.string(address);
  writer.end_array();
  writer.end_object();
  return writer.text();
}

std::expected<ServerApi, ServerApiError> server_api_new(std::string_view server_url,
                                                        std::string_view device_token,
                                                        const ServerApiTimeouts& timeouts) {
  std::string_view base = server_url;
  while (base.ends_with('/'))
    base.remove_suffix(1);
  if (!base.starts_with("http://") && !base.starts_with("https://")) {
    return std::unexpected(ServerApiError::bad_url(std::string(server_url)));
  }

  http::Header authorization{"Authorization", base::SecretString("Device ")};
  authorization.value.append(device_token);
  if (!http::is_valid_header_value(authorization.value.view())) {
    return std::unexpected(
        ServerApiError::bad_url("invalid device token header: failed to parse header value"));
  }

  http::ClientSettings settings{.connect_timeout = timeouts.connect,
                                .total_timeout = timeouts.total};
  settings.default_headers.push_back(std::move(authorization));
  auto client = http::HttpClient::build(std::move(settings));
  if (!client)
    return std::unexpected(ServerApiError::transport(client.error().message_with_detail()));
  return ServerApi(std::string(base), std::move(*client));
}

asio::awaitable<std::expected<http::ResponseStream, ServerApiError>> ServerApi::send(
    http::Request request) const {
  auto answer = co_await client_.open(std::move(request));
  if (!answer)
    co_return std::unexpected(ServerApiError::transport(answer.error().message_with_detail()));
  co_return std::move(*answer);
}

asio::awaitable<std::expected<std::vector<state::DeviceView>, ServerApiError>>
ServerApi::list_devices() const {
  http::Request request{.method = "GET", .url = base_url_ + std::string(kDevicesPath)};
  auto answer = co_await send(std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return co_await read_api_response<std::vector<state::DeviceView>>(*answer, read_device_list);
}

asio::awaitable<std::expected<state::SignedRoster, ServerApiError>> ServerApi::fetch_roster()
    const {
  http::Request request{.method = "GET", .url = base_url_ + std::string(kRosterPath)};
  auto answer = co_await send(std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return co_await read_api_response<state::SignedRoster>(*answer, state::read_signed_roster);
}

asio::awaitable<std::expected<SignalTicket, ServerApiError>> ServerApi::request_signal_ticket()
    const {
  http::Request request{.method = "POST", .url = base_url_ + std::string(kSignalTicketPath)};
  auto answer = co_await send(std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return co_await read_api_response<SignalTicket>(*answer, read_signal_ticket);
}

asio::awaitable<std::expected<state::EtGrant, ServerApiError>> ServerApi::fetch_et_credential(
    std::vector<std::string> occupied) const {
  http::Request request{.method = "POST",
                        .url = base_url_ + std::string(kEtCredentialPath),
                        .body = et_credential_body(occupied)};
  request.headers.push_back(http::make_header("Content-Type", "application/json"));
  auto answer = co_await send(std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return co_await read_api_response<state::EtGrant>(*answer, state::read_et_grant);
}

asio::awaitable<std::expected<std::vector<state::Server>, ServerApiError>>
ServerApi::fetch_ice_servers() const {
  http::Request request{.method = "GET", .url = base_url_ + std::string(kTurnPath)};
  auto answer = co_await send(std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // No ICE servers is an answer, not a failure; its body is not read.
  if (answer->status() == kServiceUnavailable) co_return std::vector<state::Server>{};
  co_return co_await read_api_response<std::vector<state::Server>>(*answer, read_ice_servers);
}

}  // namespace zentra::cloud
