#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "loopback_fixture.hpp"
#include "session/handshake.hpp"
#include "session/handshake_env.hpp"
#include "session/pin.hpp"
#include "support/memory_handshake_env.hpp"

namespace zentra::transport::testing {
namespace {

constexpr const char* kPin = "246810";
constexpr const char* kViewerId = "viewer-1";

using MemoryEnv = zentra::testing::MemoryHandshakeEnv;

// The host's side of the authentication over the pair's control stream,
// driven by the real handshake; the first Hello is already in `first`.
asio::awaitable<void> host_side(ControlStream& stream, proto::FrameBuffer& buffer,
                                session::HostHandshake& handshake, session::HandshakeEnv& env) {
  for (;;) {
    auto message = co_await recv_message(stream.recv, buffer);
    if (!message || !*message) co_return;
    auto outcome = session::handshake_step(handshake, std::move(**message), env);
    const bool more = std::holds_alternative<session::HandshakeOutcome::Continue>(outcome.value);
    for (auto& reply : outcome.take_replies())
      co_await send_message(stream.send, reply);
    if (!more) co_return;
  }
}

// The test viewer's scripted authentication against the real host handshake.
using TestViewerAuthTest = LoopbackFixture;

TEST_F(TestViewerAuthTest, PinSucceedsAndAWrongPinIsCountedByTheHost) {
  start();
  MemoryEnv env;
  const auto verifier = session::create_pin_verifier(kPin);
  ASSERT_TRUE(verifier);

  struct Case {
    const char* pin;
    bool authenticated;
    std::uint32_t failures_after;
  };
  for (const Case& c : {Case{kPin, true, 0}, Case{"135792", false, 1}}) {
    SCOPED_TRACE(c.pin);
    allow({viewer_.public_key});
    auto viewer = connect(viewer_options());
    ASSERT_TRUE(viewer);
    auto accepted = accept();
    ASSERT_TRUE(accepted && *accepted && **accepted);
    Connected host = std::move(***accepted);
    ASSERT_TRUE(run((*viewer)->open_control_stream()));

    session::HandshakeConfig config;
    config.host_device_id = "host-1";
    config.expected_viewer_device_id = kViewerId;
    config.pin_verifier = verifier->clone();
    config.binding = host.binding;
    config.lockout_policy = session::kViewerLockoutPolicy;
    session::HostHandshake handshake(std::move(config));

    auto auth = asio::co_spawn(
        runtime_->executor(), (*viewer)->authenticate({kViewerId, "viewer", "1", c.pin, {}}, kWait),
        asio::use_future);
    auto stream = run(accept_control_stream(host.connection));
    ASSERT_TRUE(stream);
    proto::FrameBuffer buffer;
    run(host_side(*stream, buffer, handshake, env));

    auto outcome = auth.get();
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->authenticated(), c.authenticated);
    EXPECT_EQ(outcome->host_tag_valid, c.authenticated);
    ASSERT_TRUE(outcome->result);
    EXPECT_EQ(outcome->result->status,
              c.authenticated ? proto::AuthStatus::Ok : proto::AuthStatus::Mismatch);
    EXPECT_EQ(env.lockout().failures, c.failures_after);
  }
}

}  // namespace
}  // namespace zentra::transport::testing
