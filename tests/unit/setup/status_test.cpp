// GET /api/status: the exact JSON for an idle host, a registered and signed-in
// one with a running network, and where the PC's name comes from.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/autostart.hpp"
#include "platform/host_name.hpp"
#include "setup/computer_name.hpp"
#include "setup/network_status_value.hpp"
#include "setup/status_route.hpp"
#include "setup_fixture.hpp"

namespace zentra::setup::testing {
namespace {

class SetupStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("COMPUTERNAME", "TEST-PC", 1);
  }
  void TearDown() override { ::unsetenv("COMPUTERNAME"); }
  TempDir dir_;
};

TEST_F(SetupStatusTest, AnIdleHostOverTheWire) {
  RunningServer server(dir_.path());
  const Exchange result = send_request(server.port(), "GET /api/status HTTP/1.1\r\n\r\n");
  const std::string body =
      R"({"autoStart":false,"deviceId":null,"displayName":null,"hostName":"TEST-PC",)"
      R"("network":{"et":{"state":"stopped"},"lanQuicPort":null,"quicPort":null,"signal":{"state":"disconnected"}},)"
      R"("pinSet":false,"registered":false,"signedIn":false})";
  EXPECT_EQ(result.reply, reply_bytes("200 OK", "application/json", body));
}

TEST_F(SetupStatusTest, ARegisteredSignedInHostWithARunningNetwork) {
  RunningServer server(dir_.path());
  SetupContext& context = server.context();
  context.store->with_lock([](state::HostStateStore& store) {
    ASSERT_TRUE(
        store.set_registration(state::Registration{.server_url = "https://api",
                                                   .device_id = "dev-1",
                                                   .user_sub = "u1",
                                                   .name = "Office \"PC\" 办公",
                                                   .device_token = base::SecretString("t")}));
    ASSERT_TRUE(store.set_pin("739164"));
  });
  {
    std::lock_guard lock(context.login_mutex);
    context.login.access_token = base::SecretString("token");
    context.login.display_name = "Ada\n";
  }
  server.network().send(network::NetworkStatus{
      .signal = cloud::signal_state::Connected{.conn_id = "c1", .online_peers = 2},
      .et =
          cloud::et_state::Running{
              .ipv4 = "10.0.0.2", .rpc_port = 15000, .expires_at = "2030-01-01T00:00:00Z"},
      .quic_port = 4433,
      .lan_quic_port = std::nullopt});
  ASSERT_TRUE(platform::set_autostart(context.exe, true));

  const Exchange result = send_request(server.port(), "GET /api/status HTTP/1.1\r\n\r\n");
  EXPECT_EQ(
      body_of(result.reply),
      R"({"autoStart":true,"deviceId":"dev-1","displayName":"Ada\n","hostName":"Office \"PC\" 办公",)"
      R"("network":{"et":{"expiresAt":"2030-01-01T00:00:00Z","ipv4":"10.0.0.2","rpcPort":15000,"state":"running"},)"
      R"("lanQuicPort":null,"quicPort":4433,"signal":{"connId":"c1","onlinePeers":2,"state":"connected"}},)"
      R"("pinSet":true,"registered":true,"signedIn":true})");
  // Reading the status does not consume the network watch's change.
  EXPECT_TRUE(context.network_status.has_changed());
}

TEST_F(SetupStatusTest, TheComputerNameFallsBackToTheHostNameThenMyPc) {
  struct Case {
    std::optional<std::string> variable;
    std::optional<std::string> host_name;
    std::string expected;
  };
  const Case cases[] = {
      {"TEST-PC", "box", "TEST-PC"},
      {"bad\xFF", "box", "box"},  // the variable is not valid UTF-8
      {"", "box", "box"},
      {std::nullopt, "box", "box"},
      {std::nullopt, std::nullopt, "My-PC"},
      {"bad\xFF", "", "My-PC"},
      {std::nullopt, "bad\xFE", "My-PC"},
  };
  TempDir dir;
  ContextParts parts = make_context(dir.path(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::string name = computer_name(c.variable, c.host_name);
    EXPECT_EQ(name, c.expected);
    // What the status of an unregistered PC shows.
    EXPECT_THAT(setup_status_value(*parts.context, false, name).text(),
                ::testing::HasSubstr(R"("hostName":")" + c.expected + R"(")"));
  }
  // The system's sources: the variable first.
  EXPECT_EQ(computer_name(), "TEST-PC");
  ::unsetenv("COMPUTERNAME");
  EXPECT_EQ(computer_name(), platform::host_name().value_or("My-PC"));
}

}  // namespace
}  // namespace zentra::setup::testing
