#include "network/lan_listener.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "base/random.hpp"
#include "runtime/runtime.hpp"
#include "support/captured_log.hpp"

namespace zentra::network {
namespace {

using ::testing::ElementsAre;

class LanListenerTest : public ::testing::Test {
 protected:
  std::vector<std::string> log_lines() const { return log_.messages(); }

  zentra::testing::CapturedLog log_;
  const runtime::Logger& logger_ = log_.logger();
};

TEST_F(LanListenerTest, ThePreferredPortIs47000) {
  EXPECT_EQ(transport::kLanPort, 47000);
}

TEST_F(LanListenerTest, FallsBackToASystemPortWhenThePreferredOneIsHeld) {
  auto built = runtime::Runtime::build();
  ASSERT_TRUE(built.has_value());
  auto runtime = std::move(*built);
  // Port 47000 on every address is held: by this socket, or, when this
  // cannot bind it, by whoever else holds it.
  asio::ip::udp::socket holder(runtime->executor(), asio::ip::udp::v4());
  error_code ignored;
  holder.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), 47000), ignored);
  const auto keys = transport::device_keypair_from_seed(
      base::SecretArray<32>(std::span<const std::uint8_t, 32>(base::random_array<32>())));
  const auto directory = viewer::new_viewer_directory();

  auto bound = open_lan_listener(runtime->executor(), keys, directory, logger_);

  ASSERT_TRUE(bound.has_value());
  EXPECT_NE(bound->port, 47000);
  EXPECT_NE(bound->port, 0);
  EXPECT_THAT(log_lines(), ElementsAre("network: LAN direct QUIC listening on 0.0.0.0:" +
                                       std::to_string(bound->port)));
}

TEST_F(LanListenerTest, TriesThePreferredPortThenAnyAndLogsOnlyTheLastError) {
  std::vector<std::uint16_t> tried;
  auto refuse = [&](std::uint16_t port)
      -> std::expected<transport::BoundEndpoint, transport::TransportError> {
    tried.push_back(port);
    return std::unexpected(
        transport::TransportError::io("attempt " + std::to_string(tried.size())));
  };

  EXPECT_FALSE(open_lan_listener(refuse, logger_).has_value());

  EXPECT_THAT(tried, ElementsAre(47000, 0));
  EXPECT_THAT(log_lines(), ElementsAre("network: LAN direct bind failed: I/O: attempt 2"));
}

}  // namespace
}  // namespace zentra::network
