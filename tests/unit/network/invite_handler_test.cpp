// The invite handler against the development cloud: the PIN test first on
// both paths, the browser path's offer, slot and ICE-server failures with the
// permit given back, and the QUIC path's device refresh and EasyTier address.
#include "network/invite_handler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/raw_json.hpp"
#include "network_fixture.hpp"
#include "state/host_state_store.hpp"

namespace zentra::network::testing {
namespace {

using cloud::invite_outcome::QuicEndpoint;
using cloud::invite_outcome::Reject;

constexpr std::uint16_t kQuicPort = 40123;

class InviteHandlerTest : public NetworkStepTest {
 protected:
  void SetUp() override {
    NetworkStepTest::SetUp();
    auto [sender, receiver] = runtime::make_watch<cloud::EtStatus>(cloud::et_state::Starting{});
    et_sender_.emplace(std::move(sender));
    auto [stop_sender, stop] = runtime::make_watch(false);
    stop_sender_.emplace(std::move(stop_sender));
    context_.emplace(InviteContext{*api_,
                                   logger_,
                                   store_,
                                   directory_,
                                   receiver,
                                   nullptr,
                                   stop,
                                   viewer::make_session_slots(),
                                   kQuicPort,
                                   {}});
  }

  void set_pin() {
    auto set =
        store_->with_lock([](state::HostStateStore& store) { return store.set_pin("246810"); });
    ASSERT_TRUE(set.has_value());
  }

  cloud::InviteOutcome invite(std::optional<std::string> data_json) {
    cloud::Outbound message;
    message.type = "invite";
    message.from = "viewer-1";
    if (data_json) message.data = base::RawJson{*data_json};
    return run(handle_invite(*context_, message));
  }

  std::size_t requests() { return cloud_->records().size(); }
  std::size_t free_slots() const { return context_->session_slots->available(); }

  std::optional<runtime::WatchSender<cloud::EtStatus>> et_sender_;
  std::optional<runtime::WatchSender<bool>> stop_sender_;
  std::optional<InviteContext> context_;
};

std::string reason(const cloud::InviteOutcome& outcome) {
  const auto* refused = std::get_if<Reject>(&outcome);
  return refused ? refused->reason : "<not a reject>";
}

TEST_F(InviteHandlerTest, NoPinRefusesBothPathsWithoutAnyRequest) {
  et_sender_->send(cloud::et_state::Running{"100.64.0.7", 15888, "later"});
  for (const char* data :
       {R"({"transport":"webrtc","sdp":"v=0"})", R"({"transport":"quic"})", "{}"}) {
    EXPECT_EQ(reason(invite(std::string(data))), "host_pin_not_set") << data;
  }
  EXPECT_EQ(reason(invite(std::nullopt)), "host_pin_not_set");
  EXPECT_EQ(requests(), 0u);
  EXPECT_EQ(free_slots(), 4u);
}

TEST_F(InviteHandlerTest, BrowserInviteWithoutTextOfferTakesNoPermit) {
  set_pin();
  for (const char* data : {R"({"transport":"webrtc"})", R"({"transport":"webrtc","sdp":42})",
                           R"({"transport":"webrtc","sdp":null})"}) {
    EXPECT_EQ(reason(invite(std::string(data))), "missing browser SDP offer") << data;
    EXPECT_EQ(free_slots(), 4u) << data;
  }
  EXPECT_EQ(requests(), 0u);
}

TEST_F(InviteHandlerTest, FifthBrowserInviteIsHostBusyWithoutRequest) {
  set_pin();
  std::vector<runtime::Permit> running;
  for (int i = 0; i < 4; ++i)
    running.push_back(*context_->session_slots->try_acquire());
  EXPECT_EQ(reason(invite(R"({"transport":"webrtc","sdp":"v=0"})")), "host busy");
  EXPECT_EQ(host_busy_reason(), "host busy");
  EXPECT_EQ(requests(), 0u);
}

TEST_F(InviteHandlerTest, TurnFailureLogsItsTextAndFreesThePermit) {
  set_pin();
  cloud_->script("GET", "/v1/turn",
                 {.status = 500, .body = R"({"error":"internal","message":"boom"})"});
  EXPECT_EQ(reason(invite(R"({"transport":"webrtc","sdp":"v=0"})")),
            "browser session setup failed");
  EXPECT_EQ(free_slots(), 4u);
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("web: session setup failed: server returned HTTP 500"))
      << lines[0];
}

// A 503 on the ICE servers is no failure: the setup goes on to the browser
// session (here refused for its unusable offer, which gives the permit back).
TEST_F(InviteHandlerTest, TurnUnavailableGoesOnToTheSessionSetup) {
  set_pin();
  cloud_->script("GET", "/v1/turn",
                 {.status = 503, .body = R"({"error":"unavailable","message":"later"})"});
  EXPECT_EQ(reason(invite(R"({"transport":"webrtc","sdp":"not an offer"})")),
            "browser session setup failed");
  EXPECT_EQ(free_slots(), 4u);
  EXPECT_EQ(cloud_->records("/v1/turn").size(), 1u);
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("web: session setup failed: ")) << lines[0];
  EXPECT_EQ(lines[0].find("server returned"), std::string::npos) << lines[0];
}

TEST_F(InviteHandlerTest, QuicInviteNeedsRunningEasyTierAfterRefreshingDevices) {
  set_pin();
  const TestViewer viewer = make_viewer("viewer-7");
  cloud_->script("GET", "/v1/devices", {.body = devices_body({viewer})});
  const std::vector<cloud::EtStatus> not_ready = {cloud::et_state::Starting{},
                                                  cloud::et_state::Unavailable{},
                                                  cloud::et_state::Stopped{},
                                                  cloud::et_state::NotInstalled{},
                                                  cloud::et_state::Error{"x"},
                                                  cloud::et_state::Running{"100.64.0", 1, ""},
                                                  cloud::et_state::Running{"fd00::1", 1, ""}};
  for (const auto& status : not_ready) {
    et_sender_->send(status);
    // "WebRTC" in other letters is no browser invitation.
    EXPECT_EQ(reason(invite(R"({"transport":"WebRTC","sdp":"v=0"})")), "host_et_not_ready");
  }
  EXPECT_EQ(cloud_->records("/v1/devices").size(), not_ready.size());
  EXPECT_EQ(cloud_->records("/v1/turn").size(), 0u);
  EXPECT_EQ(admitted(viewer), "viewer-7");
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(InviteHandlerTest, QuicInviteAnswersEasyTierAddressAndLoopbackPort) {
  set_pin();
  cloud_->script("GET", "/v1/devices", {.status = 401, .body = "{}"});
  et_sender_->send(cloud::et_state::Running{"100.64.0.7", 15888, "later"});
  const auto outcome = invite(R"({"transport":"quic"})");
  const auto* endpoint = std::get_if<QuicEndpoint>(&outcome);
  ASSERT_NE(endpoint, nullptr);
  EXPECT_EQ(*endpoint, (QuicEndpoint{{100, 64, 0, 7}, kQuicPort}));
  // The failed refresh is logged once and refuses nothing.
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("network: device refresh on invite failed: ")) << lines[0];
}

// A server's error body may be as large as an answer can be; the log keeps a
// bounded excerpt of it on every invitation.
TEST_F(InviteHandlerTest, AHugeErrorBodyIsCutInTheLogLine) {
  set_pin();
  const std::string body(400 * 1024, 'e');
  cloud_->script("GET", "/v1/devices",
                 {.status = 500, .body = R"({"error":"internal","message":")" + body + "\"}"});
  et_sender_->send(cloud::et_state::Running{"100.64.0.7", 15888, "later"});
  (void)invite(R"({"transport":"quic"})");
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string shown = "server returned HTTP 500: " + body;
  EXPECT_EQ(lines[0], "network: device refresh on invite failed: " + shown.substr(0, 300) + "...[" +
                          std::to_string(shown.size() - 300) + " more bytes]");
}

}  // namespace
}  // namespace zentra::network::testing
