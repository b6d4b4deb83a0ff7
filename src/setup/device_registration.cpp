#include "setup/device_registration.hpp"

#include <array>

#include "base/json_writer.hpp"
#include "setup/json_members.hpp"

namespace zentra::setup {
namespace {

constexpr std::string_view kChallengePath = "/v1/devices/challenge";
constexpr std::string_view kDevicesPath = "/v1/devices";
constexpr std::string_view kPost = "POST";
constexpr std::string_view kJsonContentType = "application/json";
constexpr std::string_view kBearerPrefix = "Bearer ";

constexpr std::string_view kNonce = "nonce";
constexpr std::string_view kDevice = "device";
constexpr std::string_view kDeviceId = "id";
constexpr std::string_view kDeviceName = "name";
constexpr std::string_view kDeviceToken = "deviceToken";
constexpr std::string_view kRosterKey = "rosterKey";
constexpr std::string_view kRosterKeyId = "rosterKeyId";

RegistrationError not_json(const base::JsonError& error) {
  return RegistrationError::from_http(http::HttpError::decode(error.message()));
}

std::optional<std::string> take_text(StringMembers& members, std::string_view name) {
  auto it = members.find(name);
  if (it == members.end()) return std::nullopt;
  return std::string(it->second.view());
}

// POSTs to the account server with the bearer token; a status of 400 to 599
// is an error. The whole answer comes back for the caller to read.
asio::awaitable<std::expected<http::Response, RegistrationError>> post(
    const http::HttpClient& client, std::string url, std::string_view access_token,
    std::optional<std::string> json_body) {
  http::Request request{
      .method = std::string(kPost), .url = std::move(url), .body = std::move(json_body)};
  base::SecretString authorization(kBearerPrefix);
  authorization.append(access_token);
  request.headers.push_back(http::Header{"Authorization", std::move(authorization)});
  if (request.body) request.headers.push_back(http::make_header("Content-Type", kJsonContentType));
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return std::unexpected(RegistrationError::from_http(answer.error()));
  if (auto refused = answer->error_for_status(); !refused) {
    base::secure_wipe(answer->body.data(), answer->body.size());
    co_return std::unexpected(RegistrationError::from_http(refused.error()));
  }
  co_return std::move(*answer);
}

}  // namespace

std::string device_registration_body(const DeviceRegistrationRequest& request) {
  base::JsonWriter writer;
  writer.begin_object();
  writer.key("kind");
  writer.string(kHostDeviceKind);
  writer.key("name");
  writer.string(request.name);
  writer.key("nonce");
  writer.string(request.nonce);
  writer.key("publicKey");
  writer.string(request.public_key);
  writer.key("signature");
  writer.string(request.signature);
  writer.end_object();
  return writer.text();
}

std::expected<std::string, RegistrationError> parse_registration_challenge(std::string_view body) {
  constexpr std::array<std::string_view, 1> kWanted = {kNonce};
  auto members = read_string_members(body, kWanted);
  if (!members) return std::unexpected(not_json(members.error()));
  auto nonce = take_text(*members, kNonce);
  if (!nonce) return std::unexpected(RegistrationError::missing_nonce());
  return std::move(*nonce);
}

std::expected<RegisteredDevice, RegistrationError> parse_registered_device(std::string_view body) {
  constexpr std::array<std::string_view, 3> kTopLevel = {kDeviceToken, kRosterKey, kRosterKeyId};
  auto members = read_string_members(body, kTopLevel);
  if (!members) return std::unexpected(not_json(members.error()));
  auto device = read_object_member(body, kDevice);
  if (!device) return std::unexpected(not_json(device.error()));
  StringMembers device_members;
  if (*device) {
    constexpr std::array<std::string_view, 2> kDeviceMembers = {kDeviceId, kDeviceName};
    auto read = read_string_members(**device, kDeviceMembers);
    if (!read) return std::unexpected(not_json(read.error()));
    device_members = std::move(*read);
  }

  RegisteredDevice registered;
  auto id = take_text(device_members, kDeviceId);
  if (!id) return std::unexpected(RegistrationError::missing_device_id());
  registered.device_id = std::move(*id);
  registered.name = take_text(device_members, kDeviceName);
  auto token = members->find(kDeviceToken);
  if (token == members->end()) return std::unexpected(RegistrationError::missing_device_token());
  registered.device_token = std::move(token->second);
  registered.roster_key = take_text(*members, kRosterKey).value_or(std::string());
  registered.roster_key_id = take_text(*members, kRosterKeyId).value_or(std::string());
  return registered;
}

asio::awaitable<std::expected<std::string, RegistrationError>> request_registration_challenge(
    const http::HttpClient& client, std::string_view api_base_url, std::string_view access_token) {
  std::string url(api_base_url);
  url += kChallengePath;
  std::optional<std::string> no_body;
  auto answer = co_await post(client, std::move(url), access_token, std::move(no_body));
  if (!answer) co_return std::unexpected(answer.error());
  co_return parse_registration_challenge(answer->body);
}

asio::awaitable<std::expected<RegisteredDevice, RegistrationError>> register_device(
    const http::HttpClient& client, std::string_view api_base_url, std::string_view access_token,
    DeviceRegistrationRequest request) {
  std::string url(api_base_url);
  url += kDevicesPath;
  std::optional<std::string> body = device_registration_body(request);
  auto answer = co_await post(client, std::move(url), access_token, std::move(body));
  if (!answer) co_return std::unexpected(answer.error());
  auto registered = parse_registered_device(answer->body);
  // The answer holds the device token.
  base::secure_wipe(answer->body.data(), answer->body.size());
  co_return registered;
}

}  // namespace zentra::setup
