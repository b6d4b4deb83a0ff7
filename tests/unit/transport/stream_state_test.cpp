#include "transport/stream_state.hpp"

#include <gtest/gtest.h>

#include <array>

namespace zentra::transport::detail {
namespace {

// Offers the stream's unsent bytes and lets the library take `accepted`.
bool send(StreamState& stream, ngtcp2_ssize accepted) {
  std::array<ngtcp2_vec, kMaxStreamVecs> vecs{};
  bool fin = false;
  stream.unsent(vecs, fin);
  return stream.took(accepted, fin);
}

// The end counts as delivered only with the acknowledgement of the range that
// carried it: the last bytes when it went out with them, else the empty range
// at the final offset. Either way the bytes it acknowledges leave the window.
TEST(StreamStateTest, EndIsDeliveredWithTheRangeThatCarriedIt) {
  const base::Bytes data(100, 0x5a);
  {
    SCOPED_TRACE("end with the last bytes");
    StreamState stream;
    stream.tx.append(data);
    stream.fin_requested = true;
    ASSERT_TRUE(send(stream, 100));
    EXPECT_TRUE(stream.fin_sent);
    EXPECT_FALSE(stream.wants_to_send());
    EXPECT_EQ(stream.acknowledge(0, 60), 60u);
    EXPECT_FALSE(stream.fin_acked);
    EXPECT_EQ(stream.acknowledge(60, 40), 40u);
    EXPECT_TRUE(stream.fin_acked);
  }
  {
    SCOPED_TRACE("end on its own after the bytes");
    StreamState stream;
    stream.tx.append(data);
    ASSERT_TRUE(send(stream, 100));
    stream.fin_requested = true;
    EXPECT_TRUE(stream.wants_to_send());
    ASSERT_TRUE(send(stream, 0));
    EXPECT_TRUE(stream.fin_sent);
    EXPECT_EQ(stream.acknowledge(0, 100), 100u);
    EXPECT_FALSE(stream.fin_acked);
    EXPECT_EQ(stream.acknowledge(100, 0), 0u);
    EXPECT_TRUE(stream.fin_acked);
  }
}

// A write the library refused is no progress (the pass skips the stream);
// a blocked, failed or closed stream is not offered at all.
TEST(StreamStateTest, OnlyStreamsThatCanSendAreOfferedAndRefusalIsNoProgress) {
  StreamState stream;
  EXPECT_FALSE(stream.wants_to_send());
  stream.tx.append(base::Bytes(10, 0x01));
  EXPECT_TRUE(stream.wants_to_send());
  EXPECT_FALSE(send(stream, -1));
  EXPECT_FALSE(send(stream, 0));
  EXPECT_TRUE(send(stream, 4));
  EXPECT_EQ(stream.tx.unsent_size(), 6u);
  stream.tx_blocked = true;
  EXPECT_FALSE(stream.wants_to_send());
  stream.tx_blocked = false;
  // Closed by the library: bytes in flight are never acknowledged, and a
  // read that has not reached the end fails.
  EXPECT_EQ(stream.close(), 10u);
  EXPECT_FALSE(stream.wants_to_send());
  EXPECT_EQ(stream.rx_error, "stream closed");
}

TEST(StreamStateTest, ReadsTakeReceivedBytesInOrderAcrossChunks) {
  StreamState stream;
  stream.rx.emplace_back(base::Bytes{1, 2, 3});
  stream.rx.emplace_back(base::Bytes{4, 5});
  base::Bytes out;
  EXPECT_EQ(stream.take_received(out, 2), 2u);
  EXPECT_EQ(stream.take_received(out, 10), 3u);
  EXPECT_EQ(out, (base::Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(stream.take_received(out, 10), 0u);
  stream.rx.emplace_back(base::Bytes{6});
  stream.stop_receiving();
  EXPECT_EQ(stream.take_received(out, 10), 0u);
  EXPECT_EQ(stream.rx_error, "stopped locally");
}

}  // namespace
}  // namespace zentra::transport::detail
