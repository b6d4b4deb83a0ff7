#include "network/lan_listener.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/random.hpp"
#include "runtime/runtime.hpp"

namespace zentra::network {
namespace {

using ::testing::ElementsAre;
namespace fs = std::filesystem;

class LanListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_path_ = fs::temp_directory_path() / ("zentra-lan-" + std::to_string(base::random_u64()));
    logger_ = runtime::open_logger(log_path_.string(), false);
  }
  void TearDown() override { fs::remove(log_path_); }
  std::vector<std::string> log_lines() const {
    std::ifstream in(log_path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
  }

  fs::path log_path_;
  runtime::Logger logger_;
};

TEST_F(LanListenerTest, ThePreferredPortIs47000) { EXPECT_EQ(transport::kLanPort, 47000); }

TEST_F(LanListenerTest, FallsBackToASystemPortWhenThePreferredOneIsHeld) {
  auto built = runtime::Runtime::build();
  ASSERT_TRUE(built.has_value());
  auto runtime = std::move(*built);
  // Another socket holds the preferred port on every address.
  asio::ip::udp::socket holder(runtime->executor(), asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  const std::uint16_t held = holder.local_endpoint().port();
  const auto keys = transport::device_keypair_from_seed(
      base::SecretArray<32>(std::span<const std::uint8_t, 32>(base::random_array<32>())));
  const auto directory = viewer::new_viewer_directory();

  auto bound = open_lan_listener(runtime->executor(), keys, directory, logger_, held);

  ASSERT_TRUE(bound.has_value());
  EXPECT_NE(bound->port, held);
  EXPECT_NE(bound->port, 0);
  EXPECT_THAT(log_lines(), ElementsAre("network: LAN direct QUIC listening on 0.0.0.0:" +
                                       std::to_string(bound->port)));
}

TEST_F(LanListenerTest, TriesThePreferredPortThenAnyAndLogsOnlyTheLastError) {
  std::vector<std::uint16_t> tried;
  auto refuse = [&](std::uint16_t port) -> std::expected<transport::BoundEndpoint, transport::TransportError> {
    tried.push_back(port);
    return std::unexpected(transport::TransportError::io("attempt " + std::to_string(tried.size())));
  };

  EXPECT_FALSE(open_lan_listener(refuse, logger_).has_value());

  EXPECT_THAT(tried, ElementsAre(47000, 0));
  EXPECT_THAT(log_lines(), ElementsAre("network: LAN direct bind failed: I/O: attempt 2"));
}

}  // namespace
}  // namespace zentra::network
