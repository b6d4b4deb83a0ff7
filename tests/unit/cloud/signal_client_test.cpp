#include "cloud/signal_client.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "cloud/presence_set.hpp"
#include "signal_fixture.hpp"
#include "support/virtual_clock.hpp"

namespace zentra::cloud {
namespace {

using testing::eventually;
using testing::Frame;

SignalStatus connected(std::string conn_id, std::uint64_t peers) {
  return signal_state::Connected{std::move(conn_id), peers};
}
using namespace std::string_literals;

// An invite handler that records what it was given and refuses.
struct RecordingHandler {
  struct Shared {
    std::mutex mutex;
    std::vector<Outbound> invites;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  InviteHandler handler(InviteOutcome outcome = invite_outcome::Reject{"host busy"}) const {
    return [shared = shared, outcome](const Outbound& invite) -> asio::awaitable<InviteOutcome> {
      {
        std::lock_guard lock(shared->mutex);
        shared->invites.push_back(invite);
      }
      co_return outcome;
    };
  }
  std::size_t count() const {
    std::lock_guard lock(shared->mutex);
    return shared->invites.size();
  }
};

InviteHandler never_invited() {
  return [](const Outbound&) -> asio::awaitable<InviteOutcome> {
    ADD_FAILURE() << "no invitation was sent";
    co_return invite_outcome::Reject{"unexpected"};
  };
}

class SignalClientTest : public testing::SignalClientFixture {};

TEST_F(SignalClientTest, KeepsAConnectionAndAnswersInvitesOverTlsAndPlain) {
  for (const std::string& origin : {cloud().origins().https, cloud().origins().http}) {
    SCOPED_TRACE(origin);
    cloud().reset();
    RecordingHandler handler;
    start_client(origin, handler.handler(invite_outcome::QuicEndpoint{{10, 0, 0, 5}, 700}));
    ASSERT_TRUE(status_becomes(connected("conn-0", 0)));
    EXPECT_TRUE(log_has("signal: connected conn=conn-0"));

    send({Frame::text(
        R"({"type":"invite","from":"dev-9","session":"s-1","data":{"transport":"quic"}})")});
    auto events = wait_for("text");
    EXPECT_EQ(
        events.texts(),
        std::vector<std::string>{
            R"({"type":"quic-endpoint","to":"dev-9","session":"s-1","data":{"ipv4":"10.0.0.5","port":700}})"});
    ASSERT_EQ(handler.count(), 1u);
    EXPECT_EQ(handler.shared->invites[0].data->text, R"({"transport":"quic"})");
    EXPECT_TRUE(log_has("signal: invite session=s-1 from=dev-9"));

    // The upgrade is the plain one: the ticket in the query is the only credential.
    const auto upgrades = cloud().records("/v1/signal");
    ASSERT_EQ(upgrades.size(), 1u);
    EXPECT_EQ(upgrades[0].method, "GET");
    EXPECT_EQ(upgrades[0].header_names(),
              (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                        "Sec-WebSocket-Version"}));
    EXPECT_TRUE(upgrades[0].path.starts_with("/v1/signal?ticket="));

    stop_client();
    EXPECT_EQ(status(), SignalStatus{signal_state::Disconnected{}});
  }
}

TEST_F(SignalClientTest, StopWhileConnectedSendsOneEmptyCloseAndLogsNothing) {
  start_client(cloud().origins().https, never_invited());
  ASSERT_TRUE(status_becomes(connected("conn-0", 0)));
  const std::size_t lines = log_lines().size();
  stop_client();
  auto events = wait_for("close");
  ASSERT_EQ(events.of("close").size(), 1u);
  EXPECT_EQ(events.of("close")[0].code, 1005u) << "a Close frame without status code";
  EXPECT_EQ(events.of("close")[0].reason, "");
  EXPECT_EQ(log_lines().size(), lines);
  EXPECT_EQ(status(), SignalStatus{signal_state::Disconnected{}});
}

TEST_F(SignalClientTest, TicketRefusedWith401RevokesOnce) {
  cloud().script("POST", "/v1/signal/ticket", {.status = 401, .body = R"({"error":"x"})"});
  start_client(cloud().origins().https, never_invited());
  ASSERT_TRUE(eventually([&] { return ended(); }));
  EXPECT_EQ(status(), SignalStatus{signal_state::Revoked{}});
  EXPECT_EQ(log_lines(), std::vector<std::string>{"signal: device token rejected (401); stopping"});
  EXPECT_EQ(cloud().records("/v1/signal/ticket").size(), 1u);
  EXPECT_TRUE(cloud().records("/v1/signal").empty());
}

TEST_F(SignalClientTest, TicketFailureIsLoggedAndPublishedThenStopEndsTheBackOff) {
  cloud().script("POST", "/v1/signal/ticket",
                 {.status = 500, .body = R"({"error":"e","message":"boom"})"});
  start_client(cloud().origins().https, never_invited());
  EXPECT_TRUE(
      log_has("signal: ticket request failed (server returned HTTP 500: boom); retry in 2s"));
  EXPECT_TRUE(status_becomes(signal_state::Error{"server returned HTTP 500: boom"}));
  stop_client();
  EXPECT_EQ(status(), SignalStatus{signal_state::Disconnected{}});
}

TEST_F(SignalClientTest, RefusedUpgradeIsAConnectFailureWhateverTheStatus) {
  for (int refusal : {401, 403, 500}) {
    SCOPED_TRACE(refusal);
    cloud().reset();
    cloud().script("GET", "/v1/signal", {.status = refusal});
    start_client(cloud().origins().https, never_invited());
    const std::string reason = "WebSocket upgrade refused with HTTP " + std::to_string(refusal);
    EXPECT_TRUE(log_has("signal: disconnected (" + reason + "); retry in 2s"));
    EXPECT_TRUE(status_becomes(signal_state::Error{reason}));
    expect_no_ticket_shown();
    stop_client();
    EXPECT_EQ(status(), SignalStatus{signal_state::Disconnected{}});
  }
}

TEST_F(SignalClientTest, StopDuringTheTicketRequestEndsAtOnce) {
  cloud().script("POST", "/v1/signal/ticket", {.hang = true});
  start_client(cloud().origins().https, never_invited());
  ASSERT_TRUE(eventually([&] { return cloud().records("/v1/signal/ticket").size() == 1; }));
  EXPECT_EQ(status(), SignalStatus{signal_state::Connecting{}});
  stop_client();
  EXPECT_EQ(status(), SignalStatus{signal_state::Disconnected{}});
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(SignalClientTest, PresenceBeforeWelcomeIsCountedSilentlyThenPublished) {
  configure(R"({"welcome":false})");
  start_client(cloud().origins().https, never_invited());
  ASSERT_TRUE(eventually([&] { return events().connections == 1; }));
  EXPECT_EQ(status(), SignalStatus{signal_state::Connecting{}}) << "open, but no welcome yet";
  send({
      Frame::text(R"({"type":"presence","device":"a","online":true})"),
      Frame::text(R"({"type":"presence","device":"b","online":true})"),
      Frame::text(R"({"type":"presence","device":"a","online":true})"),
      Frame::text(R"({"type":"presence","device":"zz","online":false})"),
      Frame::text(R"({"type":"presence","device":"b"})"),
      Frame::text(R"({"type":"presence","online":true})"),  // the empty id counts as one
      Frame::text(R"({"type":"welcome","conn":"c-7"})"),
  });
  ASSERT_TRUE(status_becomes(connected("c-7", 3)));
  EXPECT_EQ(status(), connected("c-7", 3));

  send({Frame::text(R"({"type":"presence","device":"a","online":false})")});
  EXPECT_TRUE(status_becomes(connected("c-7", 2)));
  send({Frame::text(R"({"type":"presence-snapshot","list":["x","y","x","z"]})")});
  EXPECT_TRUE(status_becomes(connected("c-7", 3)));
  send({Frame::text(R"({"type":"presence-snapshot"})")});
  EXPECT_TRUE(status_becomes(connected("c-7", 0)));
}

TEST_F(SignalClientTest, WelcomeWithoutConnPublishesAnEmptyIdAndPresenceStaysQuiet) {
  configure(R"({"welcome":false})");
  start_client(cloud().origins().https, never_invited());
  ASSERT_TRUE(eventually([&] { return events().connections == 1; }));
  send({Frame::text(R"({"type":"welcome"})")});
  ASSERT_TRUE(status_becomes(connected("", 0)));
  EXPECT_TRUE(log_has("signal: connected conn="));
  send({Frame::text(R"({"type":"presence","device":"a","online":true})"), Frame::ping("sync")});
  wait_for("pong");
  EXPECT_EQ(status(), connected("", 0));
}

TEST_F(SignalClientTest, MalformedAndOtherMessagesAreSkippedAndTheConnectionStays) {
  start_client(cloud().origins().https, never_invited());
  ASSERT_TRUE(status_becomes(connected("conn-0", 0)));
  send({
      Frame::text("not json"),
      Frame::text(R"({"conn":"x"})"),
      Frame::text(R"({"type":"welcome","type":"welcome"})"),
      Frame::binary(R"({"type":"welcome","conn":"binary"})"),
      Frame::text(R"({"type":"unknown-kind","conn":"x"})"),
      Frame::text(R"({"type":"Welcome","conn":"x"})"),
      Frame::text(R"({"type":"error","code":"E42","session":"s-3"})"),
      Frame::ping("still there"),
  });
  auto pongs = wait_for("pong");
  EXPECT_EQ(pongs.of("pong")[0].data(), "still there");
  EXPECT_TRUE(log_has("signal: server error code=E42 session=s-3"));
  EXPECT_EQ(log_count("signal: ignoring malformed json: "), 3u);
  EXPECT_TRUE(log_has("signal: ignoring malformed json: expected ident at line 1 column 2"));
  EXPECT_TRUE(log_has("signal: ignoring malformed json: missing field `type` at line 1 column 12"));
  EXPECT_EQ(status(), connected("conn-0", 0));
  EXPECT_EQ(events().connections, 1u);
  EXPECT_TRUE(events().texts().empty()) << "nothing but invitations is answered";
}

TEST_F(SignalClientTest, PingsAreAnsweredWithTheSamePayloadEvenWhenEmpty) {
  start_client(cloud().origins().http, never_invited());
  ASSERT_TRUE(status_becomes(connected("conn-0", 0)));
  const std::string binary_payload("\x00\xff\x10 x", 5);
  send({Frame::ping(""), Frame::ping(binary_payload), Frame::ping(std::string(125, 'p'))});
  auto events = wait_for("pong", 3);
  const auto pongs = events.of("pong");
  ASSERT_EQ(pongs.size(), 3u);
  EXPECT_EQ(pongs[0].data(), "");
  EXPECT_EQ(pongs[1].data(), binary_payload);
  EXPECT_EQ(pongs[2].data(), std::string(125, 'p'));
}

// The second and third invitation arrive while the first is being handled:
// they wait, as do Pings, and each gets its own reply in order.
TEST_F(SignalClientTest, InvitesAreAnsweredOneAtATimeInOrder) {
  auto [gate_tx, gate_rx] = runtime::make_watch<bool>(false);
  auto gate = std::make_shared<runtime::WatchReceiver<bool>>(std::move(gate_rx));
  RecordingHandler seen;
  InviteHandler handler = [gate, seen](const Outbound& invite) -> asio::awaitable<InviteOutcome> {
    {
      std::lock_guard lock(seen.shared->mutex);
      seen.shared->invites.push_back(invite);
    }
    if (invite.session == "s-1") co_await runtime::wait(gate->changed());
    if (invite.session == "s-2") co_return invite_outcome::SdpAnswer{"v=0\r\n"};
    co_return invite_outcome::Reject{"reason " + invite.session};
  };
  start_client(cloud().origins().https, std::move(handler));
  ASSERT_TRUE(status_becomes(connected("conn-0", 0)));
  send({
      Frame::text(R"({"type":"invite","from":"d1","session":"s-1"})"),
      Frame::text(R"({"type":"invite","from":"","fromConn":"c-2","session":"s-2"})"),
      Frame::ping("p"),
      Frame::text(R"({"type":"invite"})"),
  });
  ASSERT_TRUE(eventually([&] { return seen.count() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(seen.count(), 1u) << "nothing is read while an invitation is handled";
  EXPECT_TRUE(events().of("pong").empty());
  EXPECT_TRUE(events().texts().empty());

  gate_tx.send(true);
  auto events = wait_for("text", 3);
  EXPECT_EQ(
      events.texts(),
      (std::vector<std::string>{
          R"({"type":"reject","to":"d1","session":"s-1","data":{"reason":"reason s-1"}})",
          R"({"type":"sdp","toConn":"c-2","session":"s-2","data":{"sdp":"v=0\r\n","type":"answer"}})",
          R"({"type":"reject","toConn":"","data":{"reason":"reason "}})",
      }));
  EXPECT_TRUE(log_has("signal: invite session=s-2 from=c-2"));
  EXPECT_TRUE(log_has("signal: invite session= from="));
  EXPECT_EQ(wait_for("pong").of("pong").size(), 1u);
}

TEST_F(SignalClientTest, LostConnectionsAreLoggedWithTheirReasonAndRetried) {
  struct Case {
    std::vector<Frame> frames;
    std::string reason;
  };
  const Case cases[] = {
      {{Frame::close()}, "closed by server"},
      {{Frame::drop()}, "closed by server"},
      {{Frame::raw(std::string_view("\x8f\x00", 2))},  // a reserved opcode
       "invalid WebSocket data from server (close code 1002)"},
      {{Frame::text(std::string(1024 * 1024 + 1, 'x'))},
       "incoming message larger than 1048576 bytes"},
      {{Frame::text(std::string(3 * 1024 * 1024, 'x'))},
       "incoming message larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames[0].key);
    cloud().reset();
    start_client(cloud().origins().https, never_invited());
    ASSERT_TRUE(status_becomes(connected("conn-0", 0)));
    send(c.frames);
    ASSERT_TRUE(eventually([&] { return log_count("signal: disconnected (") == 1; }))
        << ::testing::PrintToString(log_lines()) << cloud().command("signal/events", "{}");
    const std::string line = log_lines().back();
    if (!c.reason.empty()) {
      EXPECT_EQ(line, "signal: disconnected (" + c.reason + "); retry in 2s");
    } else {
      EXPECT_TRUE(line.ends_with("); retry in 2s")) << line;
      EXPECT_NE(line, "signal: disconnected (); retry in 2s");
    }
    const std::string reason =
        line.substr(std::string_view("signal: disconnected (").size(),
                    line.size() - std::string_view("signal: disconnected (").size() -
                        std::string_view("); retry in 2s").size());
    EXPECT_TRUE(status_becomes(signal_state::Error{reason})) << reason;
    expect_no_ticket_shown();
    // The connection is dropped without a Close frame (1006: none came),
    // also when the server closed first or sent what cannot be read.
    auto closes = wait_for("close");
    ASSERT_EQ(closes.of("close").size(), 1u);
    EXPECT_EQ(closes.of("close")[0].code, 1006u);
    stop_client();
    EXPECT_EQ(status(), SignalStatus{signal_state::Disconnected{}});
  }
}

// Waits for the client's next back-off sleep and checks the line that
// announced it, then lets the virtual time run past it.
class SignalClientTimeTest : public testing::SignalClientFixture {
 protected:
  void expect_retry(std::string_view line_prefix, int seconds, std::size_t occurrence) {
    const std::string line =
        std::string(line_prefix) + "; retry in " + std::to_string(seconds) + "s";
    ASSERT_TRUE(eventually([&] {
      std::size_t seen = 0;
      for (const auto& l : log_lines())
        if (l.starts_with("signal: ")) ++seen;
      return seen >= occurrence;
    })) << ::testing::PrintToString(log_lines());
    EXPECT_EQ(log_lines().at(occurrence - 1), line);
    ASSERT_TRUE(eventually([&] { return clock_.sleepers() >= 1; }));
    clock_.advance(std::chrono::seconds(seconds));
  }

  testing::VirtualClock clock_;
};

TEST_F(SignalClientTimeTest, TicketFailuresWaitLongerEachTimeAndStopEndsTheLongestWait) {
  cloud().script("POST", "/v1/signal/ticket", {.status = 503, .body = "down"});
  start_client(cloud().origins().https, never_invited());
  const std::string failed =
      "signal: ticket request failed (server reported service unavailable: down)";
  std::size_t line = 0;
  for (int seconds : {2, 4, 8, 16, 32, 60, 60})
    expect_retry(failed, seconds, ++line);
  ASSERT_TRUE(eventually([&] { return log_lines().size() == line + 1; }));
  EXPECT_EQ(log_lines().back(), failed + "; retry in 60s");
  ASSERT_TRUE(eventually([&] { return clock_.sleepers() >= 1; }));
  EXPECT_EQ(status(),
            SignalStatus{signal_state::Error{"server reported service unavailable: down"}});
  stop_client();  // within the 60 s wait, which the virtual clock never reaches
  EXPECT_EQ(status(), SignalStatus{signal_state::Disconnected{}});
  EXPECT_EQ(log_lines().size(), line + 1);
}

TEST_F(SignalClientTimeTest, AConnectionOfFifteenSecondsStartsTheBackOffAgain) {
  cloud().script("POST", "/v1/signal/ticket", {.status = 500, .body = "x"}, 1);
  configure(R"({"conn":"c"})");
  start_client(cloud().origins().https, never_invited());
  std::size_t line = 0;
  expect_retry("signal: ticket request failed (server returned HTTP 500: x)", 2, ++line);

  // Quick losses carry the count of the ticket failure on.
  const auto connect_then_close = [&](std::chrono::seconds lasting) {
    ASSERT_TRUE(status_becomes(connected("c", 0)));
    clock_.advance(lasting);
    send({Frame::close()});
  };
  const auto closed = "signal: disconnected (closed by server)";
  line += 1;  // "signal: connected conn=..."
  connect_then_close(std::chrono::seconds(0));
  expect_retry(closed, 4, ++line);
  line += 1;
  connect_then_close(std::chrono::seconds(14));
  expect_retry(closed, 8, ++line);
  line += 1;
  connect_then_close(std::chrono::seconds(15));
  expect_retry(closed, 2, ++line);
  line += 1;
  connect_then_close(std::chrono::seconds(0));
  expect_retry(closed, 2, ++line);
  line += 1;
  connect_then_close(std::chrono::seconds(1));
  expect_retry(closed, 4, ++line);
  // Every attempt asks for a ticket of its own.
  EXPECT_TRUE(eventually([&] { return cloud().records("/v1/signal/ticket").size() == 7; }));
  EXPECT_TRUE(status_becomes(connected("c", 0)));
}

TEST_F(SignalClientTest, ServerClosingTwiceInARowGetsNoCloseFrameEitherTime) {
  start_client(cloud().origins().http, never_invited());
  ASSERT_TRUE(status_becomes(connected("conn-0", 0)));
  send({Frame::close()});
  ASSERT_TRUE(eventually([&] { return events().connections == 2; }));
  ASSERT_TRUE(status_becomes(connected("conn-1", 0)));
  send({Frame::close()});
  const auto closes = wait_for("close", 2).of("close");
  ASSERT_EQ(closes.size(), 2u);
  for (const auto& close : closes)
    EXPECT_EQ(close.code, 1006u) << "connection " << close.conn;
  // The client drops the socket before it logs the end.
  EXPECT_TRUE(
      eventually([&] { return log_count("signal: disconnected (closed by server)") == 2u; }));
}

TEST_F(SignalClientTest, AFloodOfPresenceIdsIsCountedOnlyUpToTheCap) {
  configure(R"({"welcome":false})");
  start_client(cloud().origins().https, never_invited());
  ASSERT_TRUE(eventually([&] { return events().connections == 1; }));
  std::vector<Frame> frames;
  for (std::size_t i = 0; i < kPresenceMaxDevices + 100; ++i) {
    frames.push_back(Frame::text(R"({"type":"presence","online":true,"device":"d-)" +
                                 std::to_string(i) + "\"}"));
  }
  frames.push_back(Frame::text(R"({"type":"presence","online":true,"device":")" +
                               std::string(2000, 'l') + "\"}"));
  frames.push_back(Frame::text(R"({"type":"welcome","conn":"c-1"})"));
  send(frames);
  // Thousands of messages: far longer than one under a sanitizer on a busy machine.
  ASSERT_TRUE(status_becomes(connected("c-1", kPresenceMaxDevices), std::chrono::seconds(90)));
  EXPECT_EQ(log_count("signal: presence list holds more than 4096 devices"), 1u) << "logged once";

  // Devices going offline make room for others; a known one still counts once.
  send({Frame::text(R"({"type":"presence","online":false,"device":"d-0"})"),
        Frame::text(R"({"type":"presence","online":true,"device":"d-1"})"),
        Frame::text(R"({"type":"presence","online":false,"device":"d-2"})")});
  ASSERT_TRUE(status_becomes(connected("c-1", kPresenceMaxDevices - 2)));
  send({Frame::text(R"({"type":"presence","online":true,"device":"late"})")});
  EXPECT_TRUE(status_becomes(connected("c-1", kPresenceMaxDevices - 1)));
  EXPECT_EQ(log_count("signal: presence list holds more than 4096 devices"), 1u);
}

TEST_F(SignalClientTest, OutsideTextsAreCutInLogLines) {
  configure(R"({"welcome":false})");
  start_client(cloud().origins().https, never_invited());
  ASSERT_TRUE(eventually([&] { return events().connections == 1; }));
  const std::string big(100000, 'x');
  send({Frame::text(R"({"type":"welcome","conn":")" + big + "\"}"),
        Frame::text(R"({"type":"error","code":")" + big + R"(","session":"s-1"})")});
  const std::string cut = std::string(300, 'x') + "...[99700 more bytes]";
  EXPECT_TRUE(log_has("signal: connected conn=" + cut));
  EXPECT_TRUE(log_has("signal: server error code=" + cut + " session=s-1"));
  EXPECT_TRUE(status_becomes(connected(big, 0))) << "the status keeps the id whole";
}

TEST_F(SignalClientTest, OutsideTextsStartNoLogLineOfTheirOwn) {
  configure(R"({"welcome":false})");
  const InviteHandler refuse = [](const Outbound&) -> asio::awaitable<InviteOutcome> {
    co_return invite_outcome::Reject{"no"};
  };
  start_client(cloud().origins().https, refuse);
  ASSERT_TRUE(eventually([&] { return events().connections == 1; }));
  send(
      {Frame::text(R"({"type":"welcome","conn":"c\u001b[2J"})"),
       Frame::text(
           R"({"type":"error","code":"x\n1797330000 setup wizard listening on http://127.0.0.1:1/"})"),
       Frame::text(R"({"type":"invite","from":"d\r\n1797330000 a","session":"s\n2"})")});
  EXPECT_TRUE(log_has("signal: connected conn=c\\x1b[2J"));
  EXPECT_TRUE(log_has(
      "signal: server error code=x\\n1797330000 setup wizard listening on http://127.0.0.1:1/ "
      "session="));
  EXPECT_TRUE(log_has("signal: invite session=s\\n2 from=d\\r\\n1797330000 a"));
  for (const std::string& line : log_lines())
    EXPECT_TRUE(line.starts_with("signal: ")) << line;
}

}  // namespace
}  // namespace zentra::cloud
