#include "platform/udp_datagram.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/socket_base.hpp>
#include <vector>

namespace zentra::platform {
namespace {

const auto kLoopback = asio::ip::address_v4::loopback();

class UdpDatagramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* socket : {&sender_, &receiver_}) {
      socket->open(asio::ip::udp::v4());
      socket->bind(UdpEndpoint(kLoopback, 0));
      ASSERT_FALSE(enable_packet_info(*socket));
    }
    to_ = receiver_.local_endpoint();
  }

  // Reads every queued datagram, splitting coalesced runs, until none is
  // left; waits for the first one only.
  std::vector<base::Bytes> drain(std::size_t buffer_size = 65536) {
    receiver_.wait(asio::socket_base::wait_read);
    std::vector<base::Bytes> out;
    base::Bytes buffer(buffer_size);
    for (;;) {
      auto got = receive_datagram(receiver_, buffer);
      if (!got) {
        EXPECT_EQ(got.error(), asio::error::would_block);
        return out;
      }
      EXPECT_EQ(got->local, kLoopback);
      EXPECT_EQ(got->remote, sender_.local_endpoint());
      const std::size_t step = got->segment_size != 0 ? got->segment_size : got->size;
      for (std::size_t at = 0; at < got->size; at += step) {
        const auto begin = buffer.begin() + static_cast<std::ptrdiff_t>(at);
        out.emplace_back(begin,
                         begin + static_cast<std::ptrdiff_t>(std::min(step, got->size - at)));
      }
    }
  }

  asio::io_context io_;
  UdpSocket sender_{io_};
  UdpSocket receiver_{io_};
  UdpEndpoint to_;
};

// Datagrams with distinct contents: `count` of `size` bytes, then one of
// `last` bytes when non-zero.
std::vector<base::Bytes> make_datagrams(std::size_t count, std::size_t size, std::size_t last) {
  std::vector<base::Bytes> out;
  for (std::size_t i = 0; i < count; ++i)
    out.emplace_back(size, static_cast<std::uint8_t>(i + 1));
  if (last != 0) out.emplace_back(last, 0xee);
  return out;
}

base::Bytes join(const std::vector<base::Bytes>& datagrams) {
  base::Bytes out;
  for (const auto& d : datagrams)
    out.insert(out.end(), d.begin(), d.end());
  return out;
}

TEST_F(UdpDatagramTest, SegmentedRunArrivesAsTheSameDatagramsWithOrWithoutCoalescing) {
  struct Case {
    bool coalesce;
    std::size_t count;
    std::size_t size;
    std::size_t last;
  };
  const Case cases[] = {
      {false, 5, 1200, 300},
      {true, 5, 1200, 300},
      {true, 40, 1452, 0},  // a full run, the size a QUIC path sends
      {true, 1, 1200, 0},   // a single datagram needs no segmentation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "coalesce " << c.coalesce << " count " << c.count);
    if (c.coalesce && !enable_receive_coalescing(receiver_)) GTEST_SKIP() << "no UDP GRO";
    const auto datagrams = make_datagrams(c.count, c.size, c.last);
    const auto ec = send_segmented(sender_, join(datagrams), c.size, to_, kLoopback);
    if (ec == asio::error::operation_not_supported) GTEST_SKIP() << "no UDP GSO";
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(drain(), datagrams);
  }
}

TEST_F(UdpDatagramTest, SegmentedSendRefusesRunsItCannotDescribe) {
  const base::Bytes data(1000, 1);
  EXPECT_EQ(send_segmented(sender_, data, 0, to_, std::nullopt), asio::error::invalid_argument);
  const base::Bytes too_many((kMaxSegments + 1) * 10, 1);
  EXPECT_EQ(send_segmented(sender_, too_many, 10, to_, std::nullopt),
            asio::error::invalid_argument);
  // Nothing left: the next datagram is the only one there.
  const base::Bytes marker{7};
  ASSERT_FALSE(send_datagram(sender_, marker, to_, std::nullopt));
  EXPECT_EQ(drain(), std::vector<base::Bytes>{marker});
}

TEST_F(UdpDatagramTest, DatagramLongerThanTheBufferIsAnErrorNotAShortPacket) {
  ASSERT_FALSE(send_datagram(sender_, base::Bytes(100, 1), to_, std::nullopt));
  receiver_.wait(asio::socket_base::wait_read);
  base::Bytes small(10);
  auto got = receive_datagram(receiver_, small);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), asio::error::message_size);
}

}  // namespace
}  // namespace zentra::platform
