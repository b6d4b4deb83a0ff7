#include "state/server_records.hpp"

namespace zentra::base {

using state::DevicesResponse;
using state::DeviceView;
using state::EtGrant;
using state::Ice;
using state::Server;
using state::ServerErrorBody;

const JsonRecord& JsonRecordOf<DeviceView>::get() {
  static constexpr JsonField kFields[] = {
      json_field<&DeviceView::id>("id"),
      json_field<&DeviceView::name>("name"),
      json_field<&DeviceView::kind>("kind"),
      json_field<&DeviceView::public_key>("publicKey"),
      json_field<&DeviceView::online>("online", JsonPresence::Defaulted),
      json_field<&DeviceView::self>("self", JsonPresence::Defaulted),
  };
  static constexpr JsonRecord kRecord{"DeviceView", kFields};
  return kRecord;
}

const JsonRecord& JsonRecordOf<DevicesResponse>::get() {
  static constexpr JsonField kFields[] = {json_field<&DevicesResponse::devices>("devices")};
  static constexpr JsonRecord kRecord{"DevicesResponse", kFields};
  return kRecord;
}

const JsonRecord& JsonRecordOf<ServerErrorBody>::get() {
  static constexpr JsonField kFields[] = {
      json_field<&ServerErrorBody::error>("error", JsonPresence::Defaulted),
      json_field<&ServerErrorBody::message>("message", JsonPresence::Defaulted),
  };
  static constexpr JsonRecord kRecord{"ServerErrorBody", kFields};
  return kRecord;
}

const JsonRecord& JsonRecordOf<EtGrant>::get() {
  static constexpr JsonField kFields[] = {
      json_field<&EtGrant::network_name>("networkName"),
      json_field<&EtGrant::credential>("credential"),
      json_field<&EtGrant::expires_at>("expiresAt"),
      json_field<&EtGrant::peers>("peers"),
      json_field<&EtGrant::ipv4>("ipv4"),
  };
  static constexpr JsonRecord kRecord{"EtGrant", kFields};
  return kRecord;
}

const JsonRecord& JsonRecordOf<Server>::get() {
  static constexpr JsonField kFields[] = {
      json_field<&Server::urls>("urls"),
      json_field<&Server::username>("username", JsonPresence::Defaulted),
      json_field<&Server::credential>("credential", JsonPresence::Defaulted),
  };
  static constexpr JsonRecord kRecord{"Server", kFields};
  return kRecord;
}

const JsonRecord& JsonRecordOf<Ice>::get() {
  static constexpr JsonField kFields[] = {json_field<&Ice::ice_servers>("iceServers")};
  static constexpr JsonRecord kRecord{"Ice", kFields};
  return kRecord;
}

}  // namespace zentra::base

namespace zentra::state {

std::expected<DevicesResponse, base::JsonError> read_devices_response(std::string_view body) {
  return base::parse_json<DevicesResponse>(body);
}

std::expected<ServerErrorBody, base::JsonError> read_server_error_body(std::string_view body) {
  return base::parse_json<ServerErrorBody>(body);
}

std::expected<EtGrant, base::JsonError> read_et_grant(std::string_view body) {
  return base::parse_json<EtGrant>(body);
}

std::expected<Ice, base::JsonError> read_ice(std::string_view body) {
  return base::parse_json<Ice>(body);
}

}  // namespace zentra::state
