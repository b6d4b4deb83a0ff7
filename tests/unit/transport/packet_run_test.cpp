#include "transport/packet_run.hpp"

#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <boost/asio/ip/udp.hpp>
#include <cstring>

#include "runtime/asio.hpp"

namespace zentra::transport::detail {
namespace {

constexpr std::size_t kPayload = 100;
constexpr std::size_t kLimit = 3;

// Writes a packet of `size` bytes of `fill` into the run's slot, as the
// library would, for the path from our socket to `remote`. The library always
// fills both ends: comparing a path with an empty address aborts in ngtcp2.
void write_packet(PacketRun& run, std::size_t size, std::uint8_t fill,
                  const asio::ip::udp::endpoint& remote) {
  static const asio::ip::udp::endpoint local(asio::ip::make_address("127.0.0.1"), 3000);
  std::fill_n(run.slot(), size, fill);
  auto* path = run.written_path();
  ngtcp2_addr_copy_byte(&path->local, local.data(), static_cast<ngtcp2_socklen>(local.size()));
  ngtcp2_addr_copy_byte(&path->remote, remote.data(), static_cast<ngtcp2_socklen>(remote.size()));
}

// A run ends with a short packet or at its limit, and a packet for another
// path (a migration probe) is set apart to start the next run.
TEST(PacketRunTest, RunsEndAtShortPacketsLimitsAndPathChanges) {
  base::Bytes buffer(kPayload * kLimit);
  PacketRun run(buffer, kPayload, kLimit);
  const asio::ip::udp::endpoint first(asio::ip::make_address("127.0.0.1"), 1000);
  const asio::ip::udp::endpoint second(asio::ip::make_address("127.0.0.1"), 2000);

  write_packet(run, kPayload, 1, first);
  EXPECT_FALSE(run.changes_path());
  run.add(kPayload);
  EXPECT_FALSE(run.complete(kPayload));
  write_packet(run, kPayload, 2, first);
  run.add(kPayload);
  write_packet(run, kPayload, 3, first);
  run.add(kPayload);
  EXPECT_TRUE(run.complete(kPayload));
  EXPECT_EQ(run.bytes().size(), kPayload * kLimit);
  run.sent();
  EXPECT_TRUE(run.empty());
  EXPECT_EQ(run.runs(), 1u);

  write_packet(run, kPayload, 4, first);
  run.add(kPayload);
  write_packet(run, kPayload / 2, 5, second);
  ASSERT_TRUE(run.changes_path());
  const auto probe = run.copy_slot(kPayload / 2);
  run.sent();
  run.place_first(probe);
  run.add(kPayload / 2);
  EXPECT_TRUE(run.complete(kPayload / 2));
  EXPECT_EQ(run.bytes().size(), kPayload / 2);
  EXPECT_EQ(run.bytes()[0], 5);
  EXPECT_EQ(run.path().remote.addrlen, second.size());
  EXPECT_EQ(std::memcmp(run.path().remote.addr, second.data(), second.size()), 0);
}

}  // namespace
}  // namespace zentra::transport::detail
