#include "viewer/web/web_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>

#include "session/pake.hpp"
#include "support/virtual_clock.hpp"
#include "unit/session/handshake_fixture.hpp"
#include "unit/viewer/host_state_fixture.hpp"
#include "unit/viewer/web/web_fakes.hpp"

namespace zentra::viewer {
namespace {

using namespace std::chrono_literals;
using testing::drive;
using testing::FakeDataChannel;
using testing::FakePeer;
using testing::FakeTrack;

constexpr std::uint8_t kRightW = session::testing::kPinW;
constexpr std::uint8_t kWrongW = 0x51;

session::ChannelBinding binding() {
  session::ChannelBinding b;
  b.fill(0x24);
  return b;
}

proto::Envelope browser_hello(std::string device_id = "") {
  return session::testing::hello(proto::SessionKind::SameAccount, {2, 1}, std::move(device_id));
}

// One browser session task on a private io_context, with the test playing
// the browser: it sets the connection state, opens the control channel and
// speaks the handshake's side A. Its limits run on a virtual clock, so a
// loaded machine cannot make a step look slow.
struct SessionRig {
  explicit SessionRig(WebSessionLimits limits = {}) {
    auto [tx, rx] = runtime::make_queue<AgentOutbound>(kAgentQueueCapacity);
    agent_rx.emplace(std::move(rx));
    hub_attach_agent(*hub, std::move(tx));
    peer->closing = [this] { slots_free_at_close = slots->available(); };

    auto [ready_tx, ready_rx] = runtime::make_queue<ControlChannel>(kReadyQueueCapacity);
    ready.emplace(std::move(ready_tx));
    auto [kf_tx, kf_rx] = runtime::make_queue<KeyframeSignal>(8);
    keyframes.emplace(std::move(kf_tx));
    auto [stop_tx, stop_rx] = runtime::make_watch(false);
    stop.emplace(std::move(stop_tx));
    WebSessionHandover handover{peer,
                                std::move(ready_rx),
                                store.handle(),
                                hub,
                                track,
                                std::move(kf_rx),
                                std::move(stop_rx),
                                binding(),
                                *slots->try_acquire(),
                                limits};
    asio::co_spawn(
        context,
        [](WebSessionHandover h, bool& ended) -> asio::awaitable<void> {
          co_await web_session_task(std::move(h));
          ended = true;
        }(std::move(handover), ended),
        asio::detached);
    drive(context);
  }

  // Lets `duration` pass on the session's clock, once the work that is
  // ready now has run.
  void wait(runtime::Duration duration) {
    drive(context);
    clock.advance(duration);
    drive(context);
  }

  // The browser opens its control channel (already open when accepted).
  void open_channel() {
    asio::co_spawn(context, accept_control_channel(channel, *ready), asio::detached);
    drive(context);
  }
  void browser_sends(const proto::Envelope& envelope) {
    asio::co_spawn(context, channel->deliver(envelope), asio::detached);
    drive(context);
  }
  // Messages the host sent since the last call.
  std::vector<proto::Envelope> host_sent() {
    std::vector<proto::Envelope> out;
    for (const auto& message : channel->sent)
      out.push_back(decode_control_frame(message).value());
    channel->sent.clear();
    return out;
  }
  std::vector<AgentOutbound> agent_got() {
    std::vector<AgentOutbound> out;
    while (auto item = agent_rx->try_recv())
      out.push_back(std::move(*item));
    return out;
  }

  // The whole PIN exchange with `password`; returns the host's replies.
  std::vector<proto::Envelope> authenticate(std::uint8_t password) {
    browser_sends(browser_hello());
    auto replies = host_sent();
    EXPECT_EQ(replies.size(), 2u);
    if (replies.size() != 2) return replies;
    const auto& host_spake = std::get<proto::AuthMessage>(replies[1].msg).spake();
    auto viewer = session::spake_start(false, proto::AuthMethod::Pin,
                                       session::testing::secret_of(password).view(), binding());
    browser_sends(session::testing::spake_message(viewer.message));
    auto keys = session::spake_finish(std::move(viewer.state), *host_spake);
    EXPECT_TRUE(keys.has_value());
    auto confirm = host_sent();
    browser_sends(session::testing::confirm_message(keys->own_tag.view()));
    auto result = host_sent();
    replies.insert(replies.end(), std::make_move_iterator(confirm.begin()),
                   std::make_move_iterator(confirm.end()));
    replies.insert(replies.end(), std::make_move_iterator(result.begin()),
                   std::make_move_iterator(result.end()));
    return replies;
  }

  void expect_closed_then_freed() {
    EXPECT_TRUE(ended);
    EXPECT_EQ(peer->close_calls, 1);
    EXPECT_EQ(slots_free_at_close, 0u) << "slot given back before the close";
    EXPECT_EQ(slots->available(), 1u);
  }

  // First: installed before the task starts, removed after it is gone.
  zentra::testing::VirtualClock clock;
  asio::io_context context;
  testing::HostStateFixture store{
      HostIdentity{"host-device", "Host PC", session::testing::verifier_of(kRightW, 0x01)}};
  std::shared_ptr<AgentHub> hub = agent_hub_new();
  std::optional<AgentReceiver> agent_rx;
  std::shared_ptr<FakePeer> peer = std::make_shared<FakePeer>();
  std::shared_ptr<FakeTrack> track = std::make_shared<FakeTrack>();
  std::shared_ptr<FakeDataChannel> channel =
      std::make_shared<FakeDataChannel>(context.get_executor(), "zentra", true);
  std::shared_ptr<runtime::Semaphore> slots = runtime::Semaphore::create(1);
  std::optional<ReadySender> ready;
  std::optional<runtime::QueueSender<KeyframeSignal>> keyframes;
  std::optional<runtime::WatchSender<bool>> stop;
  std::optional<std::size_t> slots_free_at_close;
  bool ended = false;
};

TEST(WebSessionTask, ConnectionHealthAndStopEndTheSession) {
  const struct {
    const char* name;
    std::function<void(SessionRig&)> act;
  } cases[] = {
      {"not connected within the limit",
       [](SessionRig& r) {
         r.peer->set(PeerState::connecting);
         r.wait(150ms);
       }},
      {"disconnected after connected",
       [](SessionRig& r) {
         r.peer->set(PeerState::connected);
         drive(r.context);
         r.peer->set(PeerState::disconnected);
         drive(r.context);
       }},
      {"failed",
       [](SessionRig& r) {
         r.peer->set(PeerState::failed);
         drive(r.context);
       }},
      {"network cycle ends",
       [](SessionRig& r) {
         r.stop->send(true);
         drive(r.context);
       }},
      {"ready queue closes without a channel",
       [](SessionRig& r) {
         r.ready.reset();
         drive(r.context);
       }},
  };
  for (const auto& c : cases) {
    SessionRig rig(WebSessionLimits{100ms, 60s});
    ASSERT_FALSE(rig.ended) << c.name;
    c.act(rig);
    rig.expect_closed_then_freed();
  }
}

TEST(WebSessionTask, OnceConnectedTheConnectLimitNoLongerApplies) {
  SessionRig rig(WebSessionLimits{50ms, 60s});
  rig.peer->set(PeerState::connected);
  rig.wait(150ms);
  EXPECT_FALSE(rig.ended);
  rig.stop->send(true);
  drive(rig.context);
  rig.expect_closed_then_freed();
}

TEST(WebSessionTask, AWrongPinIsRefusedCountedAndEndsTheSession) {
  SessionRig rig;
  rig.peer->set(PeerState::connected);
  rig.open_channel();
  const auto replies = rig.authenticate(kWrongW);
  ASSERT_EQ(replies.size(), 4u);
  const auto* result = std::get_if<proto::AuthResult>(&replies[3].msg);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->status, proto::AuthStatus::Mismatch);
  EXPECT_EQ(result->remaining_attempts, 4u);
  EXPECT_EQ(rig.store.saved_lockout().failures, 1u);
  drive(rig.context);
  rig.expect_closed_then_freed();
}

TEST(WebSessionTask, TheRightPinAttachesAndInputReachesTheAgentUntilTheChannelCloses) {
  SessionRig rig;
  rig.peer->set(PeerState::connected);
  rig.open_channel();
  const auto replies = rig.authenticate(kRightW);
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(std::get<proto::AuthResult>(replies[3].msg).status, proto::AuthStatus::Ok);
  EXPECT_FALSE(rig.ended);
  // Attaching asked the agent for a keyframe.
  auto got = rig.agent_got();
  ASSERT_EQ(got.size(), 1u);

  rig.browser_sends(proto::Envelope{proto::KeyEvent{.scancode = 30, .pressed = true}});
  rig.browser_sends(proto::Envelope{proto::PointerEvent{.x = 5, .y = 6}});
  EXPECT_EQ(rig.agent_got().size(), 2u);

  rig.channel->remote_close();
  drive(rig.context);
  rig.expect_closed_then_freed();
  // The key the browser still held is released at the agent.
  got = rig.agent_got();
  ASSERT_EQ(got.size(), 1u);
  const auto* release = std::get_if<AgentOutbound::ReleaseKeys>(&got[0].item);
  ASSERT_NE(release, nullptr);
  ASSERT_EQ(release->keys.size(), 1u);
  EXPECT_EQ(release->keys[0].scancode, 30u);
  EXPECT_FALSE(release->keys[0].pressed);
}

// However the session task ends, the session proper has let go of the agent
// before the peer closes: the key the browser still held is released by then.
TEST(WebSessionTask, TheSessionProperHasEndedBeforeThePeerCloses) {
  const struct {
    const char* name;
    std::function<void(SessionRig&)> end;
  } cases[] = {
      {"network cycle ends", [](SessionRig& r) { r.stop->send(true); }},
      {"connection lost", [](SessionRig& r) { r.peer->set(PeerState::disconnected); }},
  };
  for (const auto& c : cases) {
    SessionRig rig;
    std::vector<AgentOutbound> at_close;
    rig.peer->closing = [&rig, &at_close] {
      at_close = rig.agent_got();
      rig.slots_free_at_close = rig.slots->available();
    };
    rig.peer->set(PeerState::connected);
    rig.open_channel();
    const auto replies = rig.authenticate(kRightW);
    ASSERT_EQ(replies.size(), 4u) << c.name;
    ASSERT_EQ(std::get<proto::AuthResult>(replies[3].msg).status, proto::AuthStatus::Ok);
    // The attach's keyframe request, then the key press.
    rig.browser_sends(proto::Envelope{proto::KeyEvent{.scancode = 30, .pressed = true}});
    ASSERT_EQ(rig.agent_got().size(), 2u) << c.name;

    c.end(rig);
    drive(rig.context);
    rig.expect_closed_then_freed();
    EXPECT_EQ(at_close.size(), 1u) << c.name << ": the session was still attached at the close";
    EXPECT_TRUE(!at_close.empty() &&
                std::holds_alternative<AgentOutbound::ReleaseKeys>(at_close.back().item))
        << c.name;
  }
}

TEST(WebSessionTask, RefusalsEndTheSessionWithWhatTheBrowserSees) {
  const struct {
    const char* name;
    std::function<void(SessionRig&)> act;
    std::vector<std::size_t> want_members;  // variant index of each message the browser gets
  } cases[] = {
      {"no registration",
       [](SessionRig& r) {
         r.store.unregister();
         r.open_channel();
       },
       {}},
      {"browser with a device id",
       [](SessionRig& r) {
         r.open_channel();
         r.browser_sends(browser_hello("some-device"));
       },
       {proto::Msg(proto::HelloAck{}).index(), proto::Msg(proto::AuthResult{}).index()}},
      {"two frames in one message",
       [](SessionRig& r) {
         r.open_channel();
         base::Bytes two = proto::encode_frame(browser_hello());
         const base::Bytes more = proto::encode_frame(browser_hello());
         two.insert(two.end(), more.begin(), more.end());
         asio::co_spawn(r.context, r.channel->deliver(std::move(two)), asio::detached);
         drive(r.context);
       },
       {}},
      {"first message not a Hello",
       [](SessionRig& r) {
         r.open_channel();
         r.browser_sends(proto::Envelope{proto::Ping{}});
       },
       {proto::Msg(proto::Bye{}).index()}},
      {"authentication not finished in time",
       [](SessionRig& r) {
         r.open_channel();
         r.browser_sends(browser_hello());
         r.wait(150ms);
       },
       {proto::Msg(proto::HelloAck{}).index(), proto::Msg(proto::AuthMessage{}).index()}},
  };
  for (const auto& c : cases) {
    SessionRig rig(WebSessionLimits{60s, 100ms});
    rig.peer->set(PeerState::connected);
    c.act(rig);
    std::vector<std::size_t> got;
    for (const auto& e : rig.host_sent())
      got.push_back(e.msg.index());
    EXPECT_EQ(got, c.want_members) << c.name;
    rig.expect_closed_then_freed();
  }
}

TEST(WebSessionTask, ProductionLimits) {
  const WebSessionLimits limits;
  EXPECT_EQ(limits.connect, 45s);
  EXPECT_EQ(limits.authenticate, 60s);
}

// The authentication limit covers the whole exchange from the first
// message on: a browser answering each step within the limit but taking
// longer over all is cut off.
TEST(WebSessionTask, TheAuthenticationLimitCoversTheWholeExchange) {
  SessionRig rig(WebSessionLimits{60s, 300ms});
  rig.peer->set(PeerState::connected);
  rig.open_channel();
  rig.browser_sends(browser_hello());
  auto replies = rig.host_sent();
  ASSERT_EQ(replies.size(), 2u);
  rig.wait(200ms);
  ASSERT_FALSE(rig.ended);
  const auto& host_spake = std::get<proto::AuthMessage>(replies[1].msg).spake();
  auto viewer = session::spake_start(false, proto::AuthMethod::Pin,
                                     session::testing::secret_of(kRightW).view(), binding());
  rig.browser_sends(session::testing::spake_message(viewer.message));
  ASSERT_EQ(rig.host_sent().size(), 1u);
  // 200 ms more: within a fresh per-message limit, beyond the whole one.
  rig.wait(200ms);
  EXPECT_TRUE(rig.ended) << "the limit restarted with each message";
  rig.expect_closed_then_freed();
  ASSERT_TRUE(host_spake != nullptr);
}

TEST(WebSessionTask, OnlyTheFirstControlChannelCounts) {
  SessionRig rig;
  rig.peer->set(PeerState::connected);
  rig.open_channel();
  auto second = std::make_shared<FakeDataChannel>(rig.context.get_executor(), "zentra", true);
  asio::co_spawn(rig.context, accept_control_channel(second, *rig.ready), asio::detached);
  drive(rig.context);
  asio::co_spawn(rig.context, second->deliver(browser_hello()), asio::detached);
  drive(rig.context);
  EXPECT_TRUE(second->sent.empty());
  EXPECT_FALSE(second->closed_by_host);
  rig.browser_sends(browser_hello());
  EXPECT_EQ(rig.host_sent().size(), 2u);
}

std::string zero_fingerprint_line() {
  std::string line = "a=fingerprint:sha-256 00";
  for (int i = 1; i < 32; ++i)
    line += ":00";
  return line;
}

TEST(StartWebSession, AFailedSetupGivesThePermitBackAtOnce) {
  const struct {
    const char* name;
    std::string offer;
    const char* error;
  } cases[] = {
      {"no fingerprint", "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 108\r\n", "missing DTLS fingerprint"},
      {"no H.264 video",
       "v=0\r\n" + zero_fingerprint_line() +
           "\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
       "offer has no video section"},
  };
  for (const auto& c : cases) {
    asio::io_context context;
    auto slots = runtime::Semaphore::create(1);
    auto [stop_tx, stop_rx] = runtime::make_watch(false);
    testing::HostStateFixture store;
    std::optional<std::expected<std::string, base::TextError>> result;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          result = co_await start_web_session(c.offer, {}, store.handle(), agent_hub_new(),
                                              std::move(stop_rx), *slots->try_acquire());
        },
        asio::detached);
    context.run_for(10s);
    ASSERT_TRUE(result.has_value()) << c.name;
    ASSERT_FALSE(result->has_value()) << c.name;
    EXPECT_EQ(result->error().message(), c.error) << c.name;
    EXPECT_EQ(slots->available(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace zentra::viewer
