#include "cloud/signal_reply.hpp"

#include <utility>

#include "base/json_writer.hpp"

namespace zentra::cloud {
namespace {

std::string dotted_decimal(const std::array<std::uint8_t, 4>& address) {
  std::string text;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i != 0) text += '.';
    text += std::to_string(address[i]);
  }
  return text;
}

}  // namespace

SignalReply build_signal_reply(const Outbound& invite, InviteOutcome outcome) {
  using Object = base::JsonValue::Object;
  SignalReply reply;
  if (!invite.from.empty()) {
    reply.to = invite.from;
  } else {
    reply.to_conn = invite.from_conn;
  }
  if (!invite.session.empty()) reply.session = invite.session;

  struct Visitor {
    SignalReply& reply;
    void operator()(invite_outcome::QuicEndpoint&& endpoint) const {
      reply.type = "quic-endpoint";
      reply.data = Object{{"ipv4", dotted_decimal(endpoint.ipv4)},
                          {"port", static_cast<unsigned>(endpoint.port)}};
    }
    void operator()(invite_outcome::SdpAnswer&& answer) const {
      reply.type = "sdp";
      reply.data = Object{{"sdp", std::move(answer.sdp)}, {"type", "answer"}};
    }
    void operator()(invite_outcome::Reject&& reject) const {
      reply.type = "reject";
      reply.data = Object{{"reason", std::move(reject.reason)}};
    }
  };
  std::visit(Visitor{reply}, std::move(outcome));
  return reply;
}

std::string signal_reply_to_json(const SignalReply& reply) {
  base::JsonWriter writer;
  writer.begin_object();
  writer.key("type");
  writer.string(reply.type);
  const auto text_member = [&](std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    writer.key(key);
    writer.string(*value);
  };
  text_member("to", reply.to);
  text_member("toConn", reply.to_conn);
  text_member("session", reply.session);
  if (reply.data) {
    writer.key("data");
    reply.data->write(writer);
  }
  writer.end_object();
  return writer.text();
}

}  // namespace zentra::cloud
