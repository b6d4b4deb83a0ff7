// The host's client of the account server's device API, authenticated by the
// device token of its registration ("Authorization: Device {token}"). One is
// made per network cycle from the stored registration and copied to every
// task of the cycle that talks to the server (the cycle's device list and
// roster steps, the device refresh, the signalling client, the EasyTier
// runner, the invite handler). Immutable; copies share one HTTP client.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/server_api_error.hpp"
#include "cloud/signal_ticket.hpp"
#include "http/http_client.hpp"
#include "runtime/asio.hpp"
#include "state/server_records.hpp"
#include "state/signed_roster.hpp"

namespace zentra::cloud {

struct ServerApiTimeouts {
  std::chrono::steady_clock::duration connect = std::chrono::seconds(10);
  // From the start of connecting until the answer's body has been read.
  std::chrono::steady_clock::duration total = std::chrono::seconds(20);
};

class ServerApi {
 public:
  // The registration's server address without its trailing slashes.
  const std::string& base_url() const { return base_url_; }

  // GET /v1/devices: the account's devices in the server's order.
  asio::awaitable<std::expected<std::vector<state::DeviceView>, ServerApiError>> list_devices()
      const;
  // GET /v1/roster: the signed roster, as served (not verified here).
  asio::awaitable<std::expected<state::SignedRoster, ServerApiError>> fetch_roster() const;
  // POST /v1/signal/ticket, without a body: a one-time signalling ticket.
  asio::awaitable<std::expected<SignalTicket, ServerApiError>> request_signal_ticket() const;
  // POST /v1/et/credential with {"occupied":[...]}: an EasyTier grant.
  asio::awaitable<std::expected<state::EtGrant, ServerApiError>> fetch_et_credential(
      std::vector<std::string> occupied) const;
  // GET /v1/turn: the ICE servers; none when the server answers 503.
  asio::awaitable<std::expected<std::vector<state::Server>, ServerApiError>> fetch_ice_servers()
      const;

 private:
  friend std::expected<ServerApi, ServerApiError> server_api_new(std::string_view, std::string_view,
                                                                 const ServerApiTimeouts&);
  ServerApi(std::string base_url, http::HttpClient client)
      : base_url_(std::move(base_url)), client_(std::move(client)) {}

  asio::awaitable<std::expected<http::ResponseStream, ServerApiError>> send(
      http::Request request) const;

  std::string base_url_;
  http::HttpClient client_;
};

// Checks the address (after its trailing "/" are removed it must begin with
// "http://" or "https://") and the token (it must make a valid header value),
// in that order, and builds the client. Errors: BadUrl, or Transport when the
// HTTP client cannot be built.
std::expected<ServerApi, ServerApiError> server_api_new(
    std::string_view server_url, std::string_view device_token,
    const ServerApiTimeouts& timeouts = ServerApiTimeouts{});

// The exact body of the EasyTier credential request.
std::string et_credential_body(const std::vector<std::string>& occupied);

}  // namespace zentra::cloud
