// The JSON records of the account server's answers to the host's device-token
// requests: the device list, error bodies, the EasyTier credential and the
// ICE servers. The cloud client and the network service read bodies with the
// `read_*` functions; the viewer directory consumes DeviceView lists, which
// the signed roster builds too. The host never writes these records.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.hpp"
#include "base/json_record.hpp"
#include "base/secret.hpp"

namespace zentra::state {

// One device of the account.
struct DeviceView {
  std::string id;
  std::string name;
  std::string kind;
  std::string public_key;  // standard base64 of the Ed25519 key
  bool online = false;
  bool self = false;
  bool operator==(const DeviceView&) const = default;
};

struct DevicesResponse {
  std::vector<DeviceView> devices;
};

// Both members read as empty when the server leaves them out.
struct ServerErrorBody {
  std::string error;
  std::string message;
};

// A credential for the account's EasyTier network; the credential is wiped
// with the record.
struct EtGrant {
  std::string network_name;
  base::SecretString credential;
  std::string expires_at;  // RFC 3339, parsed by the EasyTier runner
  std::vector<std::string> peers;
  std::string ipv4;  // dotted quad, optionally "/prefix"
};

// One ICE server of a browser session.
struct Server {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct Ice {
  std::vector<Server> ice_servers;
};

// Each reads one complete body; no partial record is ever returned.
std::expected<DevicesResponse, base::JsonError> read_devices_response(std::string_view body);
std::expected<ServerErrorBody, base::JsonError> read_server_error_body(std::string_view body);
std::expected<EtGrant, base::JsonError> read_et_grant(std::string_view body);
std::expected<Ice, base::JsonError> read_ice(std::string_view body);

}  // namespace zentra::state

namespace zentra::base {

template <>
struct JsonRecordOf<state::DeviceView> {
  static const JsonRecord& get();
};
template <>
struct JsonRecordOf<state::DevicesResponse> {
  static const JsonRecord& get();
};
template <>
struct JsonRecordOf<state::ServerErrorBody> {
  static const JsonRecord& get();
};
template <>
struct JsonRecordOf<state::EtGrant> {
  static const JsonRecord& get();
};
template <>
struct JsonRecordOf<state::Server> {
  static const JsonRecord& get();
};
template <>
struct JsonRecordOf<state::Ice> {
  static const JsonRecord& get();
};

}  // namespace zentra::base
