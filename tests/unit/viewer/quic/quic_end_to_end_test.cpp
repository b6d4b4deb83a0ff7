// The QUIC viewer road end to end in one process, over real sockets: a host
// harness on its own worker threads runs the accept loop on a loopback endpoint with a directory
// that knows the test viewer's key, a host state with a PIN, the agent link with the fake capture
// agent attached; the test viewer plays the viewer.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "session/handshake.hpp"
#include "state/host_state_store.hpp"
#include "state/shared_host_state.hpp"
#include "state/state_protector.hpp"
#include "support/captured_log.hpp"
#include "tools/fake_agent.hpp"
#include "tools/test_viewer/test_viewer.hpp"
#include "transport/endpoint.hpp"
#include "unit/viewer/quic/quic_viewer_auth.hpp"
#include "viewer/agent/agent_pipe.hpp"
#include "viewer/quic/quic_accept_loop.hpp"

namespace zentra::viewer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::Envelope;
using testing::AuthOutcome;
using testing::Credentials;
using tools::TestViewer;

constexpr const char* kPin = "480915";
constexpr const char* kViewerDeviceId = "viewer-device-1";
constexpr const char* kHostDeviceId = "host-device-1";
// Short waits for the deadline cases; the other cases keep the production
// waits, so a slow machine cannot turn them into time-outs.
constexpr QuicSessionTimings kShortTimings{300ms, 300ms, 200ms};
constexpr std::uint32_t kClipFrames = 90;
constexpr std::uint32_t kKeyframeInterval = 30;

template <class T>
const T* as(const Envelope& e) {
  return std::get_if<T>(&e.msg);
}

// A clip of synthetic access units: the host relays them without looking
// inside, so their bytes need not decode.
std::vector<tools::AccessUnit> synthetic_clip() {
  std::vector<tools::AccessUnit> clip;
  for (std::uint32_t i = 0; i < kClipFrames; ++i) {
    clip.push_back(tools::AccessUnit{base::Bytes(64, static_cast<std::uint8_t>(i)),
                                     i % kKeyframeInterval == 0});
  }
  return clip;
}

// Envelopes are built as named values before they are sent: g++ 12
// mishandles temporaries that live across a co_await inside one expression.
asio::awaitable<void> send(TestViewer& viewer, Envelope envelope) {
  auto sent = co_await testing::send_envelope(viewer, std::move(envelope));
  EXPECT_TRUE(sent.has_value()) << sent.error();
}

asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Credentials pin_credentials() {
  Credentials c;
  c.pin = kPin;
  return c;
}

class QuicEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto host = runtime::Runtime::build();
    ASSERT_TRUE(host.has_value()) << host.error();
    host_ = std::move(*host);
    dir_ = fs::temp_directory_path() / ("zentra-quic-e2e-" + std::to_string(base::random_u64()));
    fs::create_directories(dir_);
    auto loaded = load_store();
    ASSERT_TRUE(loaded.has_value());
    ASSERT_TRUE(loaded->set_pin(kPin).has_value());
    store_ = state::share_host_state(std::move(*loaded));

    host_keys_ = tools::random_keypair();
    viewer_keys_ = tools::random_keypair();
    std::vector<state::DeviceView> devices{
        {kViewerDeviceId, "viewer", "viewer", base::encode_base64(viewer_keys_.public_key)},
        {kHostDeviceId, "host", "host", base::encode_base64(host_keys_.public_key), true, true}};
    update_viewer_directory(directory_, devices, *store_);

    auto bound =
        transport::bind_loopback_endpoint(host_->executor(), host_keys_, directory_.allow_list);
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    port_ = bound->port;

    QuicSessionShared shared{store_,        directory_,
                             hub_,          platform::SasCallback(&platform::send_sas),
                             log_.logger(), timings()};
    runtime::spawn(host_->executor(),
                   quic_accept_loop(std::move(bound->endpoint), shared, stop_.second));
    const fs::path socket = dir_ / "agent.sock";
    runtime::spawn(host_->executor(),
                   agent_pipe_server(socket, runtime::Logger(), hub_, shutdown_.second));
    tools::FakeAgentOptions agent;
    agent.socket = socket;
    agent.clip = synthetic_clip();
    runtime::spawn(io_.get_executor(),
                   [](tools::FakeAgentOptions options,
                      std::vector<std::string>* records) -> asio::awaitable<void> {
                     (void)co_await tools::run_fake_agent(
                         std::move(options),
                         [records](const std::string& line) { records->push_back(line); });
                   }(std::move(agent), &agent_records_));
  }

  void TearDown() override {
    host_.reset();
    fs::remove_all(dir_);
  }

  virtual QuicSessionTimings timings() const { return QuicSessionTimings{}; }

  std::expected<state::HostStateStore, platform::IoError> load_store() {
    return state::load_host_state(
        dir_ / "host-state.bin",
        std::make_unique<state::DpapiProtector>(dir_ / platform::kDataProtectionKeyFile));
  }

  // Runs `script` with the host; then stops the cycle and the agent link and
  // lets everything wind down.
  void run(std::function<asio::awaitable<void>()> script) {
    bool done = false;
    asio::co_spawn(io_, script(), [&](std::exception_ptr e) {
      done = true;
      stop_.first.send(true);
      shutdown_.first.send(true);
      if (e) std::rethrow_exception(e);
    });
    io_.run_for(60s);
    EXPECT_TRUE(done) << "the script did not finish";
    // The host's threads are joined, so what it saved can be read back.
    host_.reset();
  }

  asio::awaitable<std::unique_ptr<TestViewer>> connect(const transport::DeviceKeypair& keys) {
    co_await until([&] { return agent_attached(*hub_); });
    transport::ClientOptions options;
    options.key = keys.clone();
    options.host_key = host_keys_.public_key;
    auto viewer = co_await TestViewer::connect(
        io_.get_executor(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port_),
        std::move(options));
    if (!viewer) {
      ADD_FAILURE() << "connect: " << viewer.error().message();
      co_return nullptr;
    }
    co_return std::move(*viewer);
  }

  // The next message, failing the test on anything but a message.
  asio::awaitable<Envelope> next(TestViewer& viewer) {
    auto message = co_await testing::next_message(viewer);
    if (!message) {
      ADD_FAILURE() << "no message: " << message.error();
      co_return Envelope{};
    }
    co_return std::move(*message);
  }

  asio::awaitable<AuthOutcome> authenticate(TestViewer& viewer, const Credentials& credentials) {
    auto outcome = co_await testing::viewer_authenticate(viewer, kViewerDeviceId, credentials);
    if (!outcome) {
      ADD_FAILURE() << "authentication: " << outcome.error();
      co_return AuthOutcome{};
    }
    co_return *outcome;
  }

  // Reads until a message of type T arrives; everything before it is skipped.
  template <class T>
  asio::awaitable<Envelope> next_of(TestViewer& viewer) {
    for (;;) {
      auto message = co_await viewer.recv(testing::kViewerRecvTimeout);
      if (!message || !*message) {
        ADD_FAILURE() << "no message of the wanted kind";
        co_return Envelope{};
      }
      if (as<T>(**message) != nullptr) co_return std::move(**message);
    }
  }

  asio::awaitable<void> until(std::function<bool()> done) {
    for (int i = 0; i < 1000 && !done(); ++i)
      co_await pause(5ms);
    EXPECT_TRUE(done()) << "timed out waiting";
  }

  bool log_has(const std::string& line) const {
    auto lines = log_.messages();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  bool agent_saw(const std::string& line) const {
    return std::find(agent_records_.begin(), agent_records_.end(), line) != agent_records_.end();
  }

  fs::path dir_;
  // The host runs on its own worker threads, as in the product; the viewer,
  // the fake agent and the script run on the test's thread.
  std::unique_ptr<runtime::Runtime> host_;
  asio::io_context io_;
  state::HostStateHandle store_;
  ViewerDirectory directory_ = new_viewer_directory();
  std::shared_ptr<AgentHub> hub_ = agent_hub_new();
  zentra::testing::CapturedLog log_;
  transport::DeviceKeypair host_keys_;
  transport::DeviceKeypair viewer_keys_;
  std::uint16_t port_ = 0;
  std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> stop_ =
      runtime::make_watch(false);
  std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> shutdown_ =
      runtime::make_watch(false);
  std::vector<std::string> agent_records_;
};

const std::string kKeyPress =
    R"({"type":"key_event","scancode":30,"extended":false,"pressed":true,"lock_state":0,"text":""})";
const std::string kKeyRelease =
    R"({"type":"key_event","scancode":30,"extended":false,"pressed":false,"lock_state":0,"text":""})";

TEST_F(QuicEndToEnd, PinSessionGetsCachedStateThenVideoAndInputReachesTheAgent) {
  run([&]() -> asio::awaitable<void> {
    auto viewer = co_await connect(viewer_keys_);
    if (!viewer) co_return;
    AuthOutcome auth = co_await authenticate(*viewer, pin_credentials());
    EXPECT_EQ(auth.status, proto::AuthStatus::Ok);
    EXPECT_EQ(auth.method, proto::AuthMethod::Pin);

    Envelope first = co_await next(*viewer);
    Envelope second = co_await next(*viewer);
    EXPECT_NE(as<proto::DisplayList>(first), nullptr);
    EXPECT_NE(as<proto::VideoConfig>(second), nullptr);
    for (int i = 0; i < 5; ++i) {
      Envelope frame = co_await next(*viewer);
      EXPECT_NE(as<proto::VideoFrame>(frame), nullptr);
    }

    {
      Envelope message{proto::KeyEvent{.scancode = 30, .pressed = true}};
      co_await send(*viewer, std::move(message));
    }
    co_await until([&] { return agent_saw(kKeyPress); });
    {
      Envelope message{proto::Ping{7, 123}};
      co_await send(*viewer, std::move(message));
    }
    Envelope pong = co_await next_of<proto::Pong>(*viewer);
    EXPECT_EQ(pong, (Envelope{proto::Pong{7, 123}}));
    // Ctrl+Alt+Del has no library here: logged, and the session goes on.
    {
      Envelope message{proto::SpecialAction{1}};
      co_await send(*viewer, std::move(message));
    }
    {
      Envelope message{proto::Ping{8, 0}};
      co_await send(*viewer, std::move(message));
    }
    (void)co_await next_of<proto::Pong>(*viewer);

    {
      Envelope message{proto::Bye{}};
      co_await send(*viewer, std::move(message));
    }
    co_await until([&] { return log_has("quic: session ended viewer=viewer-device-1"); });
    // The key the viewer left pressed is released at the agent.
    co_await until([&] { return agent_saw(kKeyRelease); });
  });
  auto lines = log_.messages();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "quic: session established viewer=viewer-device-1 method=Pin");
  EXPECT_TRUE(lines[1].starts_with("quic: send_sas failed: ")) << lines[1];
  EXPECT_EQ(lines[2], "quic: session ended viewer=viewer-device-1");
}

TEST_F(QuicEndToEnd, WrongPinCountsTowardTheLockOutAndIsSaved) {
  run([&]() -> asio::awaitable<void> {
    auto viewer = co_await connect(viewer_keys_);
    if (!viewer) co_return;
    Credentials wrong;
    wrong.pin = "135792";
    AuthOutcome auth = co_await authenticate(*viewer, wrong);
    EXPECT_EQ(auth.status, proto::AuthStatus::Mismatch);
    EXPECT_EQ(auth.remaining, 4u);
    co_await until([&] { return !log_.messages().empty(); });
  });
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{"quic: handshake failed for viewer=viewer-device-1: "
                                      "BadSecret { method: Pin, remaining: 4, lockout_secs: 0 }"}));
  auto reloaded = load_store();
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(reloaded->state().lockout.failures, 1u);
}

TEST_F(QuicEndToEnd, GrantedPairingIsSavedAndAuthenticatesWithoutThePin) {
  run([&]() -> asio::awaitable<void> {
    Credentials paired;
    {
      auto viewer = co_await connect(viewer_keys_);
      if (!viewer) co_return;
      AuthOutcome auth = co_await authenticate(*viewer, pin_credentials());
      EXPECT_EQ(auth.status, proto::AuthStatus::Ok);
      proto::AuthMessage request;
      request.step = proto::PairingRequest{"test laptop"};
      {
        Envelope message{std::move(request)};
        co_await send(*viewer, std::move(message));
      }
      Envelope reply = co_await next_of<proto::AuthMessage>(*viewer);
      const auto* grant = as<proto::AuthMessage>(reply)->pairing_grant();
      if (grant == nullptr) {
        ADD_FAILURE() << "no pairing grant";
        co_return;
      }
      EXPECT_EQ(grant->pairing_id.size(), 16u);
      EXPECT_EQ(grant->pairing_key.size(), 32u);
      paired.pairing_id = grant->pairing_id;
      paired.pairing_key = grant->pairing_key.clone();
      {
        Envelope message{proto::Bye{}};
        co_await send(*viewer, std::move(message));
      }
      co_await until([&] { return log_has("quic: session ended viewer=viewer-device-1"); });
    }
    // No PIN this time: a wrong one would be refused.
    paired.pin = "000000";
    auto viewer = co_await connect(viewer_keys_);
    if (!viewer) co_return;
    AuthOutcome auth = co_await authenticate(*viewer, paired);
    EXPECT_EQ(auth.status, proto::AuthStatus::Ok);
    EXPECT_EQ(auth.method, proto::AuthMethod::Pairing);
    co_await until(
        [&] { return log_has("quic: session established viewer=viewer-device-1 method=Pairing"); });
  });
  auto reloaded = load_store();
  ASSERT_TRUE(reloaded.has_value());
  ASSERT_EQ(reloaded->state().pairings.items.size(), 1u);
  EXPECT_EQ(reloaded->state().pairings.items[0].viewer_device_id, kViewerDeviceId);
  EXPECT_EQ(reloaded->state().pairings.items[0].label, "test laptop");
  EXPECT_EQ(reloaded->state().lockout.failures, 0u);
}

TEST_F(QuicEndToEnd, SecondViewerDisplacesTheFirstAndItsKeysAreReleased) {
  run([&]() -> asio::awaitable<void> {
    auto first = co_await connect(viewer_keys_);
    if (!first) co_return;
    AuthOutcome first_auth = co_await authenticate(*first, pin_credentials());
    EXPECT_EQ(first_auth.status, proto::AuthStatus::Ok);
    {
      Envelope message{proto::KeyEvent{.scancode = 30, .pressed = true}};
      co_await send(*first, std::move(message));
    }
    co_await until([&] { return agent_saw(kKeyPress); });

    auto second = co_await connect(viewer_keys_);
    if (!second) co_return;
    AuthOutcome second_auth = co_await authenticate(*second, pin_credentials());
    EXPECT_EQ(second_auth.status, proto::AuthStatus::Ok);
    Envelope bye = co_await next_of<proto::Bye>(*first);
    EXPECT_EQ(bye, (Envelope{proto::Bye{proto::ByeReason::Displaced, {}}}));
    // The host finished its send half after the Bye.
    auto after = co_await first->recv(testing::kViewerRecvTimeout);
    EXPECT_TRUE(after.has_value() && !after->has_value());
    co_await until([&] { return agent_saw(kKeyRelease); });
    // The newcomer is served.
    Envelope frame = co_await next_of<proto::VideoFrame>(*second);
    EXPECT_NE(as<proto::VideoFrame>(frame), nullptr);
  });
}

TEST_F(QuicEndToEnd, ViewerOutsideTheDirectoryNeverReachesSessionCode) {
  run([&]() -> asio::awaitable<void> {
    co_await until([&] { return agent_attached(*hub_); });
    transport::ClientOptions options;
    options.key = tools::random_keypair();
    options.host_key = host_keys_.public_key;
    auto viewer = co_await TestViewer::connect(
        io_.get_executor(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port_),
        std::move(options));
    EXPECT_FALSE(viewer.has_value());
    co_await until([&] { return !log_.messages().empty(); });
  });
  auto lines = log_.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("quic: rejected connection: connection: ")) << lines[0];
}

// Refused viewers repeat at will: within one interval only the first is
// written in full, the rest are counted for a summary line.
TEST_F(QuicEndToEnd, RepeatedRejectionsWriteOneLinePerInterval) {
  constexpr int kAttempts = 5;
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < kAttempts; ++i) {
      transport::ClientOptions options;
      options.key = tools::random_keypair();
      options.host_key = host_keys_.public_key;
      auto viewer = co_await TestViewer::connect(
          io_.get_executor(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port_),
          std::move(options));
      EXPECT_FALSE(viewer.has_value());
    }
    co_await until([&] { return !log_.messages().empty(); });
    // Time for the other rejections to reach the accept loop.
    co_await pause(300ms);
  });
  auto lines = log_.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("quic: rejected connection: connection: ")) << lines[0];
}

// Until a viewer has authenticated, its frames may be no larger than a
// handshake message: a larger Hello (the framing limit allows 8 MiB) ends
// the connection with the framing error before the host holds it whole, one
// at the cap is answered. Once authenticated, the framing limit applies.
TEST_F(QuicEndToEnd, FramesBeforeAuthenticationAreCappedAndAfterItAreNot) {
  struct Case {
    std::size_t hello_body;
    std::string refusal;  // empty: the viewer authenticates
  };
  const std::string limit = std::to_string(session::kMaxHandshakeFrameBody);
  const Case cases[] = {
      {session::kMaxHandshakeFrameBody, ""},
      {session::kMaxHandshakeFrameBody + 1,
       "quic: handshake read error: framing: frame of " +
           std::to_string(session::kMaxHandshakeFrameBody + 1) + " bytes exceeds the " + limit +
           "-byte limit"},
      {proto::kMaxFrameBody, "quic: handshake read error: framing: frame of " +
                                 std::to_string(proto::kMaxFrameBody) + " bytes exceeds the " +
                                 limit + "-byte limit"},
  };
  // Well above the handshake's cap.
  constexpr std::size_t kClipboardBytes = 1'000'000;
  run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.hello_body);
      auto viewer = co_await connect(viewer_keys_);
      if (!viewer) co_return;
      EXPECT_TRUE((co_await viewer->open_control_stream()).has_value());
      tools::ViewerAuth credentials{.device_id = kViewerDeviceId, .pin = kPin};
      credentials.hello_body = c.hello_body;
      auto outcome = co_await viewer->authenticate(credentials, testing::kViewerRecvTimeout);
      if (!c.refusal.empty()) {
        EXPECT_FALSE(outcome.has_value() && outcome->authenticated());
        co_await runtime::wait(viewer->connection().closed());
        EXPECT_TRUE(log_has(c.refusal)) << "log: " << ::testing::PrintToString(log_.messages());
        continue;
      }
      if (!outcome || !outcome->authenticated()) {
        ADD_FAILURE() << "a Hello at the cap was not answered: "
                      << (outcome ? "refused" : outcome.error().message());
        continue;
      }
      {
        Envelope message{proto::ClipboardData{std::string(kClipboardBytes, 'c')}};
        co_await send(*viewer, std::move(message));
      }
      co_await until([&] {
        return std::ranges::any_of(agent_records_, [&](const std::string& line) {
          return line.starts_with(R"({"type":"clipboard_data")") && line.size() > kClipboardBytes;
        });
      });
      viewer->close(0, "");
    }
  });
}

class QuicEndToEndDeadlines : public QuicEndToEnd {
 protected:
  QuicSessionTimings timings() const override { return kShortTimings; }
};

TEST_F(QuicEndToEndDeadlines, SilentAndStalledViewersAreDroppedAtTheDeadlines) {
  run([&]() -> asio::awaitable<void> {
    // Connected, but the control stream never comes.
    auto silent = co_await connect(viewer_keys_);
    if (!silent) co_return;
    co_await runtime::wait(silent->connection().closed());
    EXPECT_EQ(log_.messages(),
              std::vector<std::string>{"quic: viewer did not open control stream"});

    // Half a frame, then nothing.
    auto stalled = co_await connect(viewer_keys_);
    if (!stalled) co_return;
    auto opened = co_await stalled->open_control_stream();
    EXPECT_TRUE(opened.has_value());
    const base::Bytes half_frame{10, 0x0a, 0x02};
    auto sent = co_await stalled->send_bytes(half_frame);
    EXPECT_TRUE(sent.has_value());
    co_await runtime::wait(stalled->connection().closed());
    EXPECT_EQ(log_.messages().back(), "quic: handshake timed out");
  });
}

// Viewers see this reason when the host closes its endpoint.
TEST(QuicAcceptLoopText, EndpointCloseReasonAsOnTheWire) {
  EXPECT_EQ(std::string(kEndpointCloseReason), "host shutdown");
}

}  // namespace
}  // namespace zentra::viewer
