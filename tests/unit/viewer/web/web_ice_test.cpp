#include "viewer/web/web_ice.hpp"

#include <gtest/gtest.h>

namespace zentra::viewer {
namespace {

TEST(MapIceServers, KeepsEveryRecordInOrderWithItsFields) {
  std::vector<state::Server> records = {
      {{"turn:b.example:3478", "turns:b.example:5349"}, "user-b", "cred-b"},
      {{"stun:a.example"}, "", ""},
  };
  const std::vector<IceServer> want = {
      {{"turn:b.example:3478", "turns:b.example:5349"}, "user-b", "cred-b"},
      {{"stun:a.example"}, "", ""},
  };
  EXPECT_EQ(map_ice_servers(std::move(records)), want);
  EXPECT_TRUE(map_ice_servers({}).empty());
}

TEST(StackIceServers, KeepsOrderFirstStunAndEscapesCredentials) {
  const std::vector<IceServer> servers = {
      {{"stun:stun.example.net:3478", "stun:10.0.0.1"}, "", ""},
      {{"turn:turn.example.net?transport=udp", "turns:[2001:db8::1]:443?transport=tcp"},
       "user:1@x",
       "p/w d"},
      {{"turn:10.0.0.2:3479"}, "", ""},
  };
  auto got = stack_ice_servers(servers);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->stun, "stun://stun.example.net:3478");
  EXPECT_EQ(got->turn, (std::vector<std::string>{
                           "turn://user%3A1%40x:p%2Fw%20d@turn.example.net:3478?transport=udp",
                           "turns://user%3A1%40x:p%2Fw%20d@[2001:db8::1]:443?transport=tcp",
                           "turn://:@10.0.0.2:3479",
                       }));
  EXPECT_EQ(stack_ice_servers({}).value(), StackIceServers{});
}

TEST(StackIceServers, RefusesUrlsTheStackCannotUse) {
  for (const char* url : {"http://x", "stun:", "turn::3478", "turn:host:0", "turn:host:70000",
                          "stun:user@host", "turn:host:12ab"}) {
    auto got = stack_ice_servers({{{url}, "u", "p"}});
    ASSERT_FALSE(got.has_value()) << url;
    EXPECT_EQ(got.error().message(), std::string("unsupported ICE server URL: ") + url);
  }
}

}  // namespace
}  // namespace zentra::viewer
