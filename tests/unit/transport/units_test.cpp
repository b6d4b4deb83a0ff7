#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "crypto/ed25519_der.hpp"
#include "tools/test_viewer/test_viewer.hpp"
#include "transport/allow_list.hpp"
#include "transport/send_buffer.hpp"
#include "transport/transport_error.hpp"
#include "transport/viewer_verifier.hpp"

namespace zentra::transport {
namespace {

TEST(TransportErrorTest, DisplayTexts) {
  struct Case {
    TransportError error;
    const char* text;
  };
  const std::vector<Case> cases = {
      {TransportError::tls("bad"), "TLS setup: bad"},
      {TransportError::tls_general("device public key does not match its seed"),
       "TLS setup: unexpected error: device public key does not match its seed"},
      {TransportError::quic_setup("no suite"), "QUIC setup: no suite"},
      {TransportError::connection("timed out"), "connection: timed out"},
      {TransportError::io("Address already in use"), "I/O: Address already in use"},
      {TransportError::stream_write("x"), "stream write: x"},
      {TransportError::stream_read("y"), "stream read: y"},
      {TransportError::framing("malformed length prefix"), "framing: malformed length prefix"},
      {TransportError::no_peer_key(), "peer did not present a usable device key"},
      {TransportError::no_exporter(), "TLS exporter unavailable"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.error.message(), c.text);
}

TEST(ViewerVerifierTest, AdmitsOnlyAListedEd25519KeyWithoutIntermediates) {
  const PublicKey listed = tools::random_keypair().public_key;
  const PublicKey other = tools::random_keypair().public_key;
  auto allow = make_allow_list();
  allow->replace({listed});
  const AllowedViewers viewers(allow);
  const auto spki = crypto::ed25519_spki(listed);
  base::Bytes longer(spki.begin(), spki.end());
  longer.push_back(0);
  base::Bytes wrong_algorithm(spki.begin(), spki.end());
  wrong_algorithm[8] = 0x71;  // the OID's last byte: Ed448 instead of Ed25519

  struct Case {
    const char* name;
    base::Bytes credential;
    std::size_t intermediates;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"listed key", base::to_bytes(spki), 0, true},
      {"listed key with an intermediate", base::to_bytes(spki), 1, false},
      {"unlisted key", base::to_bytes(crypto::ed25519_spki(other)), 0, false},
      {"bare key without the prefix", base::Bytes(listed.begin(), listed.end()), 0, false},
      {"one byte too long", longer, 0, false},
      {"another algorithm", wrong_algorithm, 0, false},
      {"empty", {}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = viewers.verify_viewer_cert(c.credential, c.intermediates);
    EXPECT_EQ(result.has_value(), c.admitted);
    if (result) {
      EXPECT_EQ(*result, listed);
    } else {
      EXPECT_EQ(result.error(), kViewerRefusedText);
    }
  }
  // The list is read at each check: a key removed later is refused later.
  allow->replace({});
  EXPECT_FALSE(viewers.verify_viewer_cert(spki, 0));
}

TEST(AllowListTest, ReplaceSwapsTheWholeSetAndDebugFormListsIt) {
  AllowList allow;
  const PublicKey a{1};
  const PublicKey b{2};
  allow.replace({a});
  EXPECT_TRUE(allow.contains(a));
  allow.replace({b});
  EXPECT_FALSE(allow.contains(a));
  EXPECT_TRUE(allow.contains(b));

  std::ostringstream debug;
  debug << allow;
  EXPECT_EQ(debug.str(), "AllowList({" + base::to_hex(b) + "})");
}

TEST(DeviceKeypairTest, PublicKeyOfRfc8032Seed) {
  // RFC 8032, section 7.1, test 1.
  const base::ByteArray<32> seed = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60,
                                    0xba, 0x84, 0x4a, 0xf4, 0x92, 0xec, 0x2c, 0xc4,
                                    0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32, 0x69, 0x19,
                                    0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
  const auto pair =
      device_keypair_from_seed(base::SecretArray<32>(std::span<const std::uint8_t, 32>(seed)));
  EXPECT_EQ(base::to_hex(pair.public_key),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

// The library keeps pointers into sent bytes until they are acknowledged:
// chunks must neither move nor be freed early.
TEST(SendBufferTest, ChunksStayPutUntilAcknowledged) {
  using detail::SendBuffer;
  SendBuffer buffer;
  const base::Bytes data(SendBuffer::kChunkSize * 2 + 100, 0x42);
  buffer.append(base::ByteView(data).first(SendBuffer::kChunkSize + 10));
  std::array<base::ByteView, 4> views;
  ASSERT_EQ(buffer.unsent(views), 2u);
  const auto* first_chunk = views[0].data();
  buffer.append(base::ByteView(data).subspan(SendBuffer::kChunkSize + 10));
  ASSERT_EQ(buffer.unsent(views), 3u);
  EXPECT_EQ(views[0].data(), first_chunk);
  EXPECT_EQ(views[0].size() + views[1].size() + views[2].size(), data.size());

  buffer.mark_sent(SendBuffer::kChunkSize + 5);
  ASSERT_EQ(buffer.unsent(views), 2u);
  EXPECT_EQ(views[0].size(), SendBuffer::kChunkSize - 5);

  // Acknowledged bytes beyond what was sent are ignored.
  buffer.acknowledge(0, data.size());
  EXPECT_EQ(buffer.acked_offset(), SendBuffer::kChunkSize + 5);
  EXPECT_EQ(buffer.chunk_count(), 2u);  // the first chunk went, the second still has unacked bytes
  buffer.mark_sent(buffer.unsent_size());
  buffer.acknowledge(SendBuffer::kChunkSize + 5, data.size() - SendBuffer::kChunkSize - 5);
  EXPECT_EQ(buffer.unacked_size(), 0u);
  EXPECT_EQ(buffer.chunk_count(), 1u);  // a partly filled tail chunk is kept for the next append
}

// A whole frame handed over is sent from its own memory, in stream order
// between copied bytes, and copies after it never go into the chunk before it.
TEST(SendBufferTest, AdoptedFrameKeepsItsMemoryAndOrder) {
  using detail::SendBuffer;
  SendBuffer buffer;
  const base::Bytes head(10, 0x01);
  const base::Bytes tail(20, 0x03);
  base::SecretBytes frame(base::Bytes(SendBuffer::kChunkSize * 3, 0x02));
  const std::uint8_t* frame_memory = frame.data();

  buffer.append(head);
  buffer.adopt(std::move(frame));
  buffer.append(tail);
  EXPECT_EQ(buffer.end_offset(), 10u + SendBuffer::kChunkSize * 3 + 20);
  std::array<base::ByteView, 4> views;
  ASSERT_EQ(buffer.unsent(views), 3u);
  EXPECT_TRUE(std::ranges::equal(views[0], head));
  EXPECT_EQ(views[1].data(), frame_memory);
  EXPECT_EQ(views[1].size(), SendBuffer::kChunkSize * 3);
  EXPECT_TRUE(std::ranges::equal(views[2], tail));

  // Part way into the adopted frame.
  buffer.mark_sent(10 + 5);
  ASSERT_EQ(buffer.unsent(views), 2u);
  EXPECT_EQ(views[0].data(), frame_memory + 5);

  // The head chunk goes once acknowledged (the frame closed it); the frame
  // stays until its last byte is acknowledged.
  buffer.mark_sent(buffer.unsent_size());
  buffer.acknowledge(0, 10 + SendBuffer::kChunkSize * 3 - 1);
  EXPECT_EQ(buffer.chunk_count(), 2u);
  buffer.acknowledge(0, 10 + SendBuffer::kChunkSize * 3);
  EXPECT_EQ(buffer.chunk_count(), 1u);  // the open tail of copies
  buffer.acknowledge(0, buffer.end_offset());
  EXPECT_EQ(buffer.unacked_size(), 0u);
  EXPECT_EQ(buffer.chunk_count(), 1u);
}

}  // namespace
}  // namespace zentra::transport
