// The answer of the signalling-ticket request: a one-time ticket that the
// signalling client appends to the WebSocket address, and its expiry (read,
// required, not used). The ticket is a credential, so it is kept in
// self-wiping memory.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/json_reader.hpp"
#include "base/json_record.hpp"
#include "base/secret.hpp"

namespace zentra::cloud {

struct SignalTicket {
  base::SecretString ticket;
  std::string expires_at;
};

// Both keys required, texts, once each; other keys ignored.
std::expected<SignalTicket, base::JsonError> read_signal_ticket(std::string_view body);

}  // namespace zentra::cloud

namespace zentra::base {

template <>
struct JsonRecordOf<cloud::SignalTicket> {
  static const JsonRecord& get();
};

}  // namespace zentra::base
