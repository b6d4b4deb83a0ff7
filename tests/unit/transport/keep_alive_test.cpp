#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "loopback_fixture.hpp"

namespace zentra::transport::testing {
namespace {

using KeepAliveTest = LoopbackFixture;

// The production timers, shortened the same way on the host: keep-alive well
// inside the idle limit, which leaves room for a stall of a busy machine's
// scheduler (a second's stall dropped a connection with a 1 s limit).
TransportConfig short_timers() {
  TransportConfig config = LoopbackFixture::test_config();
  config.keep_alive_interval = 200ms;
  config.max_idle_timeout = 3s;
  return config;
}

// The viewer sends no keep-alives of its own, so only the host's keep the
// connection alive.
TransportConfig quiet_viewer() {
  TransportConfig config = short_timers();
  config.keep_alive_interval = std::chrono::hours(1);
  return config;
}

TEST(TransportConfigTest, ProductionValues) {
  const TransportConfig config = quic_transport_config();
  EXPECT_EQ(config.keep_alive_interval, 5s);
  EXPECT_EQ(config.max_idle_timeout, 30s);
  EXPECT_EQ(config.send_window, 1'048'576u);
  EXPECT_EQ(config.handshake_timeout, 10s);
  // The handshake table can neither be filled from forged addresses (Retry
  // past a few) nor from one address.
  EXPECT_LT(config.retry_threshold, config.max_pending_handshakes);
  EXPECT_LT(config.max_handshakes_per_source, config.max_pending_handshakes);
  EXPECT_LE(config.retry_token_lifetime, 10s);
}

TEST_F(KeepAliveTest, AnsweringViewerStaysConnectedWellPastTheIdleLimit) {
  start(short_timers());
  auto pair = connect_pair(quiet_viewer());
  std::this_thread::sleep_for(1.5 * short_timers().max_idle_timeout);

  EXPECT_FALSE(pair.host.connection.closed_reason());
  ASSERT_TRUE(run(pair.viewer->send(ping(11))));
  auto got = host_recv(pair);
  ASSERT_TRUE(got && *got && **got);
  EXPECT_EQ(**got, ping(11));
}

TEST_F(KeepAliveTest, SilentViewerIsDroppedAfterTheIdleLimit) {
  start(short_timers());
  auto pair = connect_pair(quiet_viewer());
  pair.viewer->freeze();
  const auto started = std::chrono::steady_clock::now();

  auto closed = run(runtime::select(pair.host.connection.closed(), runtime::sleep_branch(kWait)));
  const auto* error = std::get_if<TransportError>(&closed);
  ASSERT_TRUE(error) << "connection to a silent viewer stayed open";
  EXPECT_EQ(error->message(), "connection: timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - started, short_timers().max_idle_timeout / 2);

  auto read = host_recv(pair);
  ASSERT_TRUE(read && !*read);
  EXPECT_EQ(read->error().message(), "stream read: timed out");
}

}  // namespace
}  // namespace zentra::transport::testing
