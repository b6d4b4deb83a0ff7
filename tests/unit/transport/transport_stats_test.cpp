#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "base/random.hpp"
#include "loopback_fixture.hpp"
#include "support/network_address.hpp"

namespace zentra::transport::testing {
namespace {

// A network path's datagrams are at most this long (a 1500-byte MTU).
constexpr std::size_t kNetworkDatagram = 1500;
constexpr std::size_t kFrameSize = 1'000'000;

class TransportStatsTest : public LoopbackFixture {
 protected:
  // Sends one frame host to viewer and checks it arrived whole.
  void send_frame(Pair& pair) {
    proto::VideoFrame body;
    body.data.resize(kFrameSize);
    base::fill_random(body.data);
    const proto::Envelope frame{std::move(body)};
    auto sent = asio::co_spawn(runtime_->executor(), send_message(pair.stream.send, frame),
                               asio::use_future);
    auto got = run(pair.viewer->recv(kWait));
    ASSERT_TRUE(got && *got) << (got ? "stream ended" : got.error().message());
    EXPECT_TRUE(**got == frame);
    EXPECT_TRUE(sent.get());
  }
};

TEST_F(TransportStatsTest, BothEndsCountTheExchangeAndTheReaderOutlivesTheEndpoint) {
  start();
  auto pair = connect_pair();
  send_frame(pair);

  const TransportStats host = pair.host.connection.stats();
  const TransportStats viewer = pair.viewer->connection().stats();
  EXPECT_GT(host.packets_sent, 0u);
  EXPECT_GT(host.packets_received, 0u);
  EXPECT_GT(viewer.packets_received, 0u);
  // Nothing is lost on loopback: the viewer saw what the host sent, less
  // what is still in flight.
  EXPECT_LE(viewer.packets_received, host.packets_sent);
  EXPECT_EQ(host.loss_events, 0u);
  EXPECT_EQ(host.packets_declared_lost, 0u);
  EXPECT_GT(host.pacing_rate, 0u);
  EXPECT_GT(host.cwnd, 0u);
  EXPECT_GT(host.smoothed_rtt.count(), 0);
  EXPECT_GT(host.peer_max_ack_delay.count(), 0);

  const StatsReader reader = endpoint_->stats_reader();
  const auto all = reader();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_GE(all.front().packets_sent, host.packets_sent);

  pair.viewer.reset();
  endpoint_.reset();
  EXPECT_TRUE(reader().empty());
}

TEST_F(TransportStatsTest, LoopbackPeersGetLoopbackSizedDatagrams) {
  start();
  auto pair = connect_pair();
  send_frame(pair);
  // Network-sized datagrams would need at least this many.
  EXPECT_LT(pair.host.connection.stats().packets_sent, kFrameSize / kNetworkDatagram);
}

// A viewer on another machine: the host listens on every address and the
// viewer dials the machine's network address. Its datagrams stay
// network-sized, and the viewer's socket on the unspecified address still
// takes the host's answers, which name the concrete address.
TEST_F(TransportStatsTest, ViewerAcrossTheNetworkGetsNetworkSizedDatagrams) {
  const auto address = zentra::testing::network_address();
  if (!address) GTEST_SKIP() << "this machine has no network address";
  auto lan = bind_lan_endpoint(runtime_->executor(), host_, allow_, 0);
  ASSERT_TRUE(lan) << lan.error().message();
  address_ = {*address, lan->port};
  endpoint_.emplace(std::move(lan->endpoint));
  auto pair = connect_pair();
  ASSERT_TRUE(pair.viewer);
  send_frame(pair);
  EXPECT_GE(pair.host.connection.stats().packets_sent, kFrameSize / kNetworkDatagram);
}

}  // namespace
}  // namespace zentra::transport::testing
