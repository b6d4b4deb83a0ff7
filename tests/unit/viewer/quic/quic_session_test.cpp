#include "viewer/quic/quic_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "runtime/watch.hpp"
#include "session/handshake.hpp"
#include "session/pake.hpp"
#include "support/captured_log.hpp"
#include "support/virtual_clock.hpp"
#include "unit/viewer/host_state_fixture.hpp"
#include "unit/viewer/quic/quic_fake_link.hpp"

namespace zentra::viewer {
namespace {

using namespace std::chrono_literals;
using proto::Envelope;
using testing::HostStateFixture;
using testing::ScriptedViewer;
using zentra::testing::CapturedLog;

constexpr const char* kViewerId = "viewer-1";
constexpr std::uint8_t kPinSecretByte = 0x50;

ViewerKey viewer_key() {
  ViewerKey key;
  key.fill(9);
  return key;
}
session::ChannelBinding binding() {
  session::ChannelBinding b;
  b.fill(0x42);
  return b;
}
session::PinSecret pin_secret() {
  base::ByteArray<32> bytes;
  bytes.fill(kPinSecretByte);
  return session::PinSecret(bytes);
}

Envelope hello(std::vector<std::int32_t> methods, std::string device_id = kViewerId,
               base::Bytes pairing_id = {}) {
  proto::Hello h;
  h.protocol_version = session::kProtocolVersion;
  h.kind = proto::SessionKind::SameAccount;
  h.viewer_device_id = std::move(device_id);
  h.auth_methods = std::move(methods);
  h.pairing_id = std::move(pairing_id);
  return Envelope{std::move(h)};
}
Envelope auth(proto::AuthMessage::Step step) {
  proto::AuthMessage m;
  m.step = std::move(step);
  return Envelope{std::move(m)};
}

template <class T>
const T* as(const Envelope& e) {
  return std::get_if<T>(&e.msg);
}

// Waits (on the test's own context) until `done` holds, at most a few seconds.
asio::awaitable<void> until(std::function<bool()> done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 5000 && !done(); ++i) {
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  EXPECT_TRUE(done()) << "timed out waiting";
}

// Lets every handler already due on the test's context run.
asio::awaitable<void> settle() {
  constexpr int kRounds = 10;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < kRounds; ++i) {
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// One host with a PIN, a directory that knows kViewerId, and an agent whose
// display list and video configuration are cached in the hub. The session's
// waits run on virtual time at their production lengths.
class QuicSessionTest : public ::testing::Test {
 protected:
  QuicSessionTest() : stop_(runtime::make_watch(false)) {
    const std::string key_text = base::encode_base64(viewer_key());
    std::vector<DeviceListing> devices{{kViewerId, key_text}};
    update_viewer_directory(directory_, devices, store_.shared());
    auto [tx, rx] = runtime::make_queue<AgentOutbound>(kAgentQueueCapacity);
    agent_rx_.emplace(std::move(rx));
    hub_attach_agent(*hub_, std::move(tx));
    hub_from_agent(*hub_, Envelope{proto::DisplayList{{proto::Display{.id = 1}}, 1}});
    hub_from_agent(*hub_, Envelope{proto::VideoConfig{.width = 1920}});
  }

  QuicSessionShared shared() {
    return QuicSessionShared{store_.handle(), directory_, hub_, {}, log_.logger(), timings_};
  }

  // Starts a session for `viewer` on `io`; `ended` is set when it returns.
  void start(asio::io_context& io, const std::shared_ptr<ScriptedViewer>& viewer, bool& ended,
             ViewerKey key = viewer_key()) {
    asio::co_spawn(asio::make_strand(io),
                   quic_viewer_session(QuicViewer{viewer->connection(), key, binding()}, shared(),
                                       stop_.second),
                   [&ended](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                     ended = true;
                   });
  }

  // Runs one session for `viewer_` together with `script` until both end.
  void run(std::function<asio::awaitable<void>()> script, ViewerKey key = viewer_key()) {
    asio::io_context io;
    start(io, viewer_, ended_, key);
    asio::co_spawn(io, script(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run();
    EXPECT_TRUE(ended_);
    EXPECT_TRUE(viewer_->closed());
  }

  // Plays the viewer's side of a PIN or pairing authentication.
  asio::awaitable<void> authenticate(ScriptedViewer& viewer, std::int32_t method,
                                     base::ByteView password, Envelope first) {
    viewer.opens_stream();
    const std::size_t before = viewer.written().size();
    viewer.sends(std::move(first));
    session::SpakeStart mine = session::spake_start(
        false, method, session::SpakePassword(password.data(), session::kSpakePasswordSize),
        binding());
    viewer.sends(auth(proto::AuthMessage::Spake{base::to_bytes(mine.message)}));
    co_await until([&] { return viewer.written().size() >= before + 2; });
    const auto* host_spake = as<proto::AuthMessage>(viewer.written()[before + 1]);
    if (host_spake == nullptr || host_spake->spake() == nullptr) {
      ADD_FAILURE() << "no host key-exchange message";
      co_return;
    }
    auto keys = session::spake_finish(std::move(mine.state), *host_spake->spake());
    if (!keys) {
      ADD_FAILURE() << "key exchange failed";
      co_return;
    }
    co_await until([&] { return viewer.written().size() >= before + 3; });
    viewer.sends(auth(proto::AuthMessage::Confirm{base::to_bytes(keys->own_tag.view())}));
    co_await until([&] { return viewer.written().size() >= before + 4; });
  }

  asio::awaitable<void> authenticate_with_pin(ScriptedViewer& viewer) {
    session::PinSecret secret = pin_secret();
    const base::ByteView password(secret.data(), secret.size());
    // Built before the co_await: g++ 12 cannot keep an initializer list's
    // array in a coroutine frame.
    Envelope first = hello({1});
    co_await authenticate(viewer, proto::AuthMethod::Pin, password, std::move(first));
  }

  // Once the session has taken in what the viewer did and sleeps again, moves
  // the clock by `step`.
  asio::awaitable<void> pass_time(runtime::Duration step) {
    co_await settle();
    co_await until([&] { return clock_.sleepers() > 0; });
    clock_.advance(step);
  }

  std::vector<AgentOutbound> agent_received() {
    std::vector<AgentOutbound> out;
    while (auto item = agent_rx_->try_recv())
      out.push_back(std::move(*item));
    return out;
  }

  zentra::testing::VirtualClock clock_;
  HostStateFixture store_{
      HostIdentity{"host-1", "Host PC", session::PinVerifier{{}, {}, pin_secret()}}};
  ViewerDirectory directory_ = new_viewer_directory();
  std::shared_ptr<AgentHub> hub_ = agent_hub_new();
  std::optional<AgentReceiver> agent_rx_;
  CapturedLog log_;
  QuicSessionTimings timings_;
  std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> stop_;
  std::shared_ptr<ScriptedViewer> viewer_ = ScriptedViewer::create();
  bool ended_ = false;
};

TEST(QuicSessionTimingsTest, ProductionValues) {
  const QuicSessionTimings timings;
  EXPECT_EQ(timings.control_stream_wait, 10s);
  EXPECT_EQ(timings.handshake_read, 60s);
}

TEST_F(QuicSessionTest, PinSessionRelaysTheCachedStateThenEndsOnBye) {
  run([&]() -> asio::awaitable<void> {
    co_await authenticate_with_pin(*viewer_);
    co_await until([&] { return viewer_->written().size() >= 6; });
    viewer_->sends(Envelope{proto::KeyEvent{.scancode = 30, .pressed = true}});
    viewer_->sends(Envelope{proto::Bye{}});
  });
  const auto& out = viewer_->written();
  ASSERT_EQ(out.size(), 6u);
  EXPECT_NE(as<proto::HelloAck>(out[0]), nullptr);
  ASSERT_NE(as<proto::AuthResult>(out[3]), nullptr);
  EXPECT_EQ(as<proto::AuthResult>(out[3])->status, proto::AuthStatus::Ok);
  EXPECT_NE(as<proto::DisplayList>(out[4]), nullptr);
  EXPECT_NE(as<proto::VideoConfig>(out[5]), nullptr);
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{"quic: session established viewer=viewer-1 method=Pin",
                                      "quic: session ended viewer=viewer-1"}));
  // The PIN attempt was counted, then cleared by the success, and saved.
  EXPECT_EQ(store_.saved_lockout(), session::Lockout{});
  EXPECT_EQ(store_.saves(), 2);
  // The agent was asked for a keyframe, got the key press, and had it
  // released when the session went away.
  auto received = agent_received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_NE(std::get_if<AgentOutbound::ReleaseKeys>(&received[2].item), nullptr);
}

TEST_F(QuicSessionTest, WrongPinIsCountedSavedAndLogged) {
  run([&]() -> asio::awaitable<void> {
    const base::Bytes wrong(session::kSpakePasswordSize, 0x51);
    Envelope first = hello({1});
    co_await authenticate(*viewer_, proto::AuthMethod::Pin, wrong, std::move(first));
  });
  const auto& out = viewer_->written();
  ASSERT_EQ(out.size(), 4u);
  ASSERT_NE(as<proto::AuthResult>(out[3]), nullptr);
  EXPECT_EQ(as<proto::AuthResult>(out[3])->status, proto::AuthStatus::Mismatch);
  EXPECT_EQ(as<proto::AuthResult>(out[3])->remaining_attempts, 4u);
  EXPECT_TRUE(viewer_->finished());
  EXPECT_EQ(store_.saved_lockout().failures, 1u);
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{"quic: handshake failed for viewer=viewer-1: "
                                      "BadSecret { method: Pin, remaining: 4, lockout_secs: 0 }"}));
}

TEST_F(QuicSessionTest, GrantedPairingAuthenticatesTheNextSessionWithoutThePin) {
  run([&]() -> asio::awaitable<void> {
    co_await authenticate_with_pin(*viewer_);
    viewer_->sends(auth(proto::PairingRequest{"laptop"}));
    co_await until([&] { return viewer_->written().size() >= 7; });
    viewer_->finishes();
  });
  const auto* grant = as<proto::AuthMessage>(viewer_->written().back());
  ASSERT_NE(grant, nullptr);
  ASSERT_NE(grant->pairing_grant(), nullptr);
  ASSERT_EQ(grant->pairing_grant()->pairing_id.size(), 16u);
  ASSERT_EQ(grant->pairing_grant()->pairing_key.size(), 32u);
  ASSERT_EQ(store_.saved_pairings().items.size(), 1u);
  EXPECT_EQ(store_.saved_pairings().items[0].viewer_device_id, kViewerId);

  base::Bytes pairing_id = grant->pairing_grant()->pairing_id;
  base::SecretBytes key = grant->pairing_grant()->pairing_key.clone();
  auto second = ScriptedViewer::create();
  asio::io_context io;
  bool ended = false;
  start(io, second, ended);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const base::ByteView password = key.view();
        Envelope first = hello({1, 2}, kViewerId, pairing_id);
        co_await authenticate(*second, proto::AuthMethod::Pairing, password, std::move(first));
        second->finishes();
      },
      asio::detached);
  io.run();
  ASSERT_GE(second->written().size(), 4u);
  const auto* ack = as<proto::HelloAck>(second->written()[0]);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->auth_method, proto::AuthMethod::Pairing);
  EXPECT_EQ(as<proto::AuthResult>(second->written()[3])->status, proto::AuthStatus::Ok);
  EXPECT_EQ(log_.messages().back(), "quic: session ended viewer=viewer-1");
  EXPECT_EQ(log_.messages()[2], "quic: session established viewer=viewer-1 method=Pairing");
}

TEST_F(QuicSessionTest, ANewerSessionDisplacesTheFirstWithByeTwo) {
  auto second = ScriptedViewer::create();
  bool second_ended = false;
  asio::io_context io;
  start(io, viewer_, ended_);
  start(io, second, second_ended);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await authenticate_with_pin(*viewer_);
        viewer_->sends(Envelope{proto::KeyEvent{.scancode = 42, .pressed = true}});
        co_await until([&] { return viewer_->written().size() >= 6; });
        co_await authenticate_with_pin(*second);
        co_await until([&] { return ended_; });
        second->sends(Envelope{proto::Bye{}});
      },
      asio::detached);
  io.run();
  EXPECT_EQ(viewer_->written().back(), (Envelope{proto::Bye{proto::ByeReason::Displaced, {}}}));
  EXPECT_TRUE(viewer_->finished());
  EXPECT_TRUE(viewer_->closed());
  // The first viewer's held key was released at the agent when it was displaced.
  bool released_42 = false;
  for (const auto& item : agent_received()) {
    if (const auto* r = std::get_if<AgentOutbound::ReleaseKeys>(&item.item)) {
      released_42 = released_42 || (r->keys.size() == 1 && r->keys[0].scancode == 42);
    }
  }
  EXPECT_TRUE(released_42);
}

// Ways a session ends before it is established: what the viewer received, and
// the one log line.
struct EarlyEnd {
  const char* name;
  std::function<void(ScriptedViewer&, runtime::WatchSender<bool>&)> script;
  std::vector<std::string> log;
  // The `Bye` reason written, or 0 for nothing written.
  std::int32_t bye = 0;
  bool finished = false;
  bool unknown_key = false;
  // The silence after which the session gives up (none: it ends by itself);
  // a moment earlier it is still waiting.
  runtime::Duration gives_up_after{};
};

class QuicSessionEarlyEnd : public QuicSessionTest,
                            public ::testing::WithParamInterface<EarlyEnd> {};

TEST_P(QuicSessionEarlyEnd, EndsAsTheTableSays) {
  const EarlyEnd& c = GetParam();
  ViewerKey key = viewer_key();
  if (c.unknown_key) key.fill(3);
  run(
      [&]() -> asio::awaitable<void> {
        c.script(*viewer_, stop_.first);
        if (c.gives_up_after == runtime::Duration{}) co_return;
        co_await pass_time(c.gives_up_after - 1ms);
        co_await settle();
        EXPECT_FALSE(ended_) << "ended before its limit";
        EXPECT_TRUE(log_.messages().empty());
        clock_.advance(1ms);
      },
      key);
  EXPECT_EQ(log_.messages(), c.log);
  if (c.bye == 0) {
    EXPECT_TRUE(viewer_->written().empty());
  } else {
    ASSERT_EQ(viewer_->written().size(), 1u);
    EXPECT_EQ(viewer_->written()[0], (Envelope{proto::Bye{c.bye, {}}}));
  }
  EXPECT_EQ(viewer_->finished(), c.finished);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuicSessionEarlyEnd,
    ::testing::Values(
        EarlyEnd{"KeyNotInDirectory",
                 [](ScriptedViewer& v, auto&) { v.opens_stream(); },
                 {"quic: viewer key disappeared from directory"},
                 0,
                 false,
                 true},
        EarlyEnd{"NoControlStream",
                 [](ScriptedViewer&, auto&) {},
                 {"quic: viewer did not open control stream"},
                 0,
                 false,
                 false,
                 10s},
        EarlyEnd{"ConnectionLostBeforeStream",
                 [](ScriptedViewer& v, auto&) { v.connection_fails(); },
                 {"quic: accept_control failed: connection: closed by peer"}},
        EarlyEnd{"StalledHandshake",
                 [](ScriptedViewer& v, auto&) { v.opens_stream(); },
                 {"quic: handshake timed out"},
                 0,
                 false,
                 false,
                 60s},
        EarlyEnd{"ReadError",
                 [](ScriptedViewer& v, auto&) {
                   v.opens_stream();
                   v.read_fails("framing: malformed message: stream ended inside a frame");
                 },
                 {"quic: handshake read error: framing: malformed message: stream ended inside "
                  "a frame"}},
        EarlyEnd{"StreamEndedCleanly",
                 [](ScriptedViewer& v, auto&) {
                   v.opens_stream();
                   v.finishes();
                 },
                 {}},
        EarlyEnd{"CycleStopped",
                 [](ScriptedViewer& v, runtime::WatchSender<bool>& stop) {
                   v.opens_stream();
                   stop.send(true);
                 },
                 {},
                 proto::ByeReason::StorageError,
                 true},
        EarlyEnd{"WriteErrorDuringHandshake",
                 [](ScriptedViewer& v, auto&) {
                   v.opens_stream();
                   v.fail_writes();
                   v.sends(hello({1}));
                 },
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuicSessionTest, HelloForAnotherDeviceIsRefusedWithItsReplies) {
  run([&]() -> asio::awaitable<void> {
    viewer_->opens_stream();
    viewer_->sends(hello({1}, "someone-else"));
    co_return;
  });
  const auto& out = viewer_->written();
  ASSERT_EQ(out.size(), 2u);
  ASSERT_NE(as<proto::AuthResult>(out[1]), nullptr);
  EXPECT_EQ(as<proto::AuthResult>(out[1])->status, proto::AuthStatus::NotAllowed);
  EXPECT_TRUE(viewer_->finished());
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{"quic: handshake failed for viewer=viewer-1: NotAllowed"}));
}

TEST_F(QuicSessionTest, SlowButTimelyViewerCompletesTheHandshake) {
  // Each step comes just inside its limit, three times the handshake limit in
  // all: the deadline restarts after every reply.
  run([&]() -> asio::awaitable<void> {
    const runtime::Duration just_inside = timings_.handshake_read - 1ms;
    co_await pass_time(timings_.control_stream_wait - 1ms);
    viewer_->opens_stream();
    co_await pass_time(just_inside);
    session::PinSecret secret = pin_secret();
    viewer_->sends(hello({1}));
    session::SpakeStart mine =
        session::spake_start(false, proto::AuthMethod::Pin, secret.view(), binding());
    co_await until([&] { return viewer_->written().size() >= 2; });
    co_await pass_time(just_inside);
    viewer_->sends(auth(proto::AuthMessage::Spake{base::to_bytes(mine.message)}));
    co_await until([&] { return viewer_->written().size() >= 3; });
    auto keys = session::spake_finish(std::move(mine.state),
                                      *as<proto::AuthMessage>(viewer_->written()[1])->spake());
    co_await pass_time(just_inside);
    viewer_->sends(auth(proto::AuthMessage::Confirm{base::to_bytes(keys->own_tag.view())}));
    co_await until([&] { return viewer_->written().size() >= 4; });
    viewer_->finishes();
  });
  ASSERT_GE(viewer_->written().size(), 4u);
  EXPECT_EQ(as<proto::AuthResult>(viewer_->written()[3])->status, proto::AuthStatus::Ok);
}

}  // namespace
}  // namespace zentra::viewer
