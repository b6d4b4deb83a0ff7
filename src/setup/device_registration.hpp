// The two account-server requests of registering this PC, made with the
// signed-in user's access token ("Bearer"): POST /v1/devices/challenge for a
// nonce, and POST /v1/devices with the signed proof. Used by the enable
// route; the token is only ever put into the Authorization header.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "http/http_client.hpp"
#include "runtime/asio.hpp"
#include "setup/registration_error.hpp"

namespace zentra::setup {

inline constexpr std::string_view kHostDeviceKind = "host";

// What POST /v1/devices is sent, in this member order.
struct DeviceRegistrationRequest {
  std::string_view name;
  std::string_view nonce;
  std::string_view public_key;  // standard base64 with padding
  std::string_view signature;   // standard base64 with padding
};

// What the account server answers to a registration.
struct RegisteredDevice {
  std::string device_id;
  std::optional<std::string> name;  // "device"."name" when it is a string
  base::SecretString device_token;
  std::string roster_key;     // empty when not a string
  std::string roster_key_id;  // empty when not a string
};

// The compact body {"kind":"host","name":..,"nonce":..,"publicKey":..,"signature":..}.
std::string device_registration_body(const DeviceRegistrationRequest& request);

// The "nonce" of a challenge answer.
std::expected<std::string, RegistrationError> parse_registration_challenge(std::string_view body);
// A registration answer: "device"."id", then "deviceToken" are required.
std::expected<RegisteredDevice, RegistrationError> parse_registered_device(std::string_view body);

asio::awaitable<std::expected<std::string, RegistrationError>> request_registration_challenge(
    const http::HttpClient& client, std::string_view api_base_url, std::string_view access_token);

asio::awaitable<std::expected<RegisteredDevice, RegistrationError>> register_device(
    const http::HttpClient& client, std::string_view api_base_url, std::string_view access_token,
    DeviceRegistrationRequest request);

}  // namespace zentra::setup
