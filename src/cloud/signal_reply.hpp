// The host's answer to one signalling invitation, made from the invitation
// and the invite handler's outcome, and its exact compact JSON form. The
// signalling client sends it as one Text frame.
#pragma once

#include <optional>
#include <string>

#include "base/json_value.hpp"
#include "cloud/invite_outcome.hpp"
#include "cloud/outbound.hpp"

namespace zentra::cloud {

struct SignalReply {
  std::string type;               // "quic-endpoint", "sdp" or "reject"
  std::optional<std::string> to;  // exactly one of `to` and `to_conn`
  std::optional<std::string> to_conn;
  std::optional<std::string> session;
  std::optional<base::JsonValue> data;  // an object
  bool operator==(const SignalReply&) const = default;
};

// Addressed to the invitation's sender ("from", else its "fromConn", even an
// empty one), with its session when it has one. Never fails.
SignalReply build_signal_reply(const Outbound& invite, InviteOutcome outcome);

// {"type":..,"to"|"toConn":..,"session":..,"data":{..}}: members in this order,
// absent ones left out, no whitespace.
std::string signal_reply_to_json(const SignalReply& reply);

}  // namespace zentra::cloud
