// The handshake loop both session kinds run, over a scripted channel: what it
// passes back when the channel fails, and that a refusal is announced before
// its replies are written. Whole authentications run in the session tests.
#include "viewer/pin_handshake.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/async.hpp"
#include "unit/viewer/host_state_fixture.hpp"

namespace zentra::viewer {
namespace {

using proto::Envelope;
using ChannelError = std::string;
using Stop = PinHandshakeStop<ChannelError>;

constexpr const char* kViewerId = "viewer-1";
constexpr std::uint8_t kPinSecretByte = 0x50;

Envelope hello(std::string device_id) {
  proto::Hello h;
  h.protocol_version = session::kProtocolVersion;
  h.kind = proto::SessionKind::SameAccount;
  h.viewer_device_id = std::move(device_id);
  h.auth_methods = {proto::AuthMethod::Pin};
  return Envelope{std::move(h)};
}

// Hands out its messages in order and records what the loop does with it;
// the write numbered `failing_write` (from 0) fails.
class ScriptedChannel final : public PinHandshakeChannel<ChannelError> {
 public:
  std::deque<std::expected<Envelope, ChannelError>> inbound;
  std::optional<std::size_t> failing_write;
  std::vector<std::string> events;

  asio::awaitable<std::expected<Envelope, ChannelError>> receive() override {
    if (inbound.empty()) co_return std::unexpected(ChannelError("script ended"));
    auto next = std::move(inbound.front());
    inbound.pop_front();
    co_return next;
  }
  asio::awaitable<std::expected<void, ChannelError>> send(const Envelope&) override {
    const std::size_t write = writes_++;
    if (write == failing_write) {
      events.push_back("write failed");
      co_return std::unexpected("write " + std::to_string(write));
    }
    events.push_back("sent");
    co_return std::expected<void, ChannelError>();
  }
  void refusing(const session::AuthError& error) override {
    events.push_back("refusing " + session::auth_error_debug(error));
  }

 private:
  std::size_t writes_ = 0;
};

TEST(PinHandshake, PassesTheChannelsEndBackAndAnnouncesARefusalFirst) {
  const std::string refused = "refusing NotAllowed";
  constexpr std::size_t kRefused = 0;
  constexpr std::size_t kChannelEnded = 2;
  struct Case {
    const char* name;
    // The script: a failed receive, or Hellos naming these device ids.
    std::optional<ChannelError> receive_error;
    std::vector<std::string> hellos;
    std::optional<std::size_t> failing_write;
    // The stop, as its alternative's index, and the error it carries.
    std::size_t stop;
    std::optional<ChannelError> error;
    // What the loop did first: a refusal is announced before its replies.
    std::vector<std::string> first_events;
    // Hellos the loop left unread.
    std::size_t unread = 0;
  };
  const Case cases[] = {
      {"no message", "gone", {}, {}, kChannelEnded, "gone", {}},
      {"refused", {}, {"other"}, {}, kRefused, {}, {refused, "sent"}},
      {"refusal not written", {}, {"other"}, 0, kRefused, "write 0", {refused, "write failed"}},
      {"step that goes on not written",
       {},
       {kViewerId, kViewerId},
       0,
       kChannelEnded,
       "write 0",
       {"write failed"},
       1},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ByteArray<session::kPinSecretSize> secret;
    secret.fill(kPinSecretByte);
    session::PinVerifier verifier{{}, {}, session::PinSecret(secret)};
    testing::HostStateFixture store(HostIdentity{"host-1", "Host PC", verifier.clone()});
    ScriptedChannel channel;
    if (c.receive_error) channel.inbound.push_back(std::unexpected(*c.receive_error));
    for (const std::string& id : c.hellos)
      channel.inbound.push_back(hello(id));
    channel.failing_write = c.failing_write;
    session::HandshakeConfig config =
        pin_handshake_config(HostIdentity{"host-1", "Host PC", std::move(verifier)}, kViewerId, {});

    auto result =
        zentra::testing::run_async(run_pin_handshake(channel, store.shared(), std::move(config)));

    ASSERT_FALSE(result.has_value());
    const auto& reason = result.error().reason;
    EXPECT_EQ(reason.index(), c.stop);
    if (const auto* ended = std::get_if<Stop::ChannelEnded>(&reason)) {
      EXPECT_EQ(std::optional(ended->error), c.error);
    }
    if (const auto* refusal = std::get_if<Stop::Refused>(&reason)) {
      EXPECT_EQ(refusal->unsent, c.error);
    }
    ASSERT_GE(channel.events.size(), c.first_events.size());
    EXPECT_EQ(std::vector(channel.events.begin(), channel.events.begin() + c.first_events.size()),
              c.first_events);
    if (c.failing_write) {
      // Nothing is written after the failed write.
      EXPECT_EQ(channel.events.back(), "write failed");
    }
    EXPECT_EQ(channel.inbound.size(), c.unread);
  }
}

TEST(PinHandshake, ConfigNamesTheHostAndTheExpectedViewer) {
  session::ChannelBinding binding;
  binding.fill(0x42);
  const session::HandshakeConfig config =
      pin_handshake_config(HostIdentity{"host-1", "Host PC", std::nullopt}, "", binding);
  EXPECT_EQ(config.host_device_id, "host-1");
  EXPECT_EQ(config.host_display_name, "Host PC");
  EXPECT_EQ(config.host_version, "0.1.0");
  EXPECT_EQ(config.expected_viewer_device_id, std::optional<std::string>(""));
  EXPECT_FALSE(config.pin_verifier.has_value());
  EXPECT_EQ(config.binding, binding);
}

}  // namespace
}  // namespace zentra::viewer
