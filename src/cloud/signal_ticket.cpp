#include "cloud/signal_ticket.hpp"

namespace zentra::base {

const JsonRecord& JsonRecordOf<cloud::SignalTicket>::get() {
  using T = cloud::SignalTicket;
  static const JsonField fields[] = {
      json_field<&T::ticket>("ticket"),
      json_field<&T::expires_at>("expiresAt"),
  };
  static const JsonRecord record{"SignalTicket", fields};
  return record;
}

}  // namespace zentra::base

namespace zentra::cloud {

std::expected<SignalTicket, base::JsonError> read_signal_ticket(std::string_view body) {
  return base::parse_json<SignalTicket>(body);
}

}  // namespace zentra::cloud
