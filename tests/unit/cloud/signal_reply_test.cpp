#include "cloud/signal_reply.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zentra::cloud {
namespace {

Outbound invite(std::string from, std::string from_conn, std::string session) {
  return Outbound{.type = "invite",
                  .from = std::move(from),
                  .from_conn = std::move(from_conn),
                  .session = std::move(session)};
}

// The replies' bytes are what the signalling service parses: every case is
// written out in full.
TEST(SignalReply, ExactBytesForEveryOutcomeAndAddress) {
  using namespace invite_outcome;
  struct Case {
    Outbound invite;
    InviteOutcome outcome;
    std::string_view json;
  };
  const Case cases[] = {
      {invite("dev-1", "c-9", "s-1"), Reject{"host busy"},
       R"({"type":"reject","to":"dev-1","session":"s-1","data":{"reason":"host busy"}})"},
      {invite("", "c-9", ""), Reject{"host_pin_not_set"},
       R"({"type":"reject","toConn":"c-9","data":{"reason":"host_pin_not_set"}})"},
      {invite("", "", ""), Reject{"x"}, R"({"type":"reject","toConn":"","data":{"reason":"x"}})"},
      {invite("dev-1", "", "s"), QuicEndpoint{{10, 0, 0, 5}, 700},
       R"({"type":"quic-endpoint","to":"dev-1","session":"s","data":{"ipv4":"10.0.0.5","port":700}})"},
      {invite("d", "", ""), QuicEndpoint{{0, 0, 0, 0}, 0},
       R"({"type":"quic-endpoint","to":"d","data":{"ipv4":"0.0.0.0","port":0}})"},
      {invite("d", "", ""), QuicEndpoint{{255, 255, 255, 255}, 65535},
       R"({"type":"quic-endpoint","to":"d","data":{"ipv4":"255.255.255.255","port":65535}})"},
      {invite("", "c", "s"), SdpAnswer{"v=0\r\no=- 1 \"q\" \\ \x01"},
       R"({"type":"sdp","toConn":"c","session":"s","data":{"sdp":"v=0\r\no=- 1 \"q\" \\ \u0001","type":"answer"}})"},
      {invite("über", "", "sé"), Reject{"ünïcode"},
       R"({"type":"reject","to":"über","session":"sé","data":{"reason":"ünïcode"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(signal_reply_to_json(build_signal_reply(c.invite, c.outcome)), c.json);
  }
}

TEST(SignalReply, FromWinsOverFromConnAndOnlyOneAddressIsSet) {
  const SignalReply reply =
      build_signal_reply(invite("dev", "conn", ""), invite_outcome::Reject{"r"});
  EXPECT_EQ(reply.to, "dev");
  EXPECT_FALSE(reply.to_conn.has_value());
  EXPECT_FALSE(reply.session.has_value());
}

}  // namespace
}  // namespace zentra::cloud
