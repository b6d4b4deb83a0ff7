#include "proto/frame.hpp"

#include <gtest/gtest.h>

#include <random>

#include "proto/codec.hpp"
#include "wire_text.hpp"

namespace zentra::proto {
namespace {

using testing::concat;
using testing::hex;
using testing::repeat;

FrameBuffer buffer_of(base::ByteView bytes) {
  FrameBuffer buffer;
  buffer.append(bytes);
  return buffer;
}

TEST(EncodeFrame, PrefixIsTheShortestBodyLength) {
  EXPECT_EQ(base::to_hex(encode_frame(Envelope{})), "00");
  EXPECT_EQ(base::to_hex(encode_frame(Envelope{Ping{}})), "03920100");

  // 300-byte body: key and two-byte length around a text field of 297 bytes.
  Envelope e{ClipboardData{std::string(294, 'a')}};
  ASSERT_EQ(encoded_len(e), 300u);
  base::Bytes frame = encode_frame(e);
  ASSERT_EQ(frame.size(), 302u);
  EXPECT_EQ(frame[0], 0xac);
  EXPECT_EQ(frame[1], 0x02);
  EXPECT_EQ(frame.capacity(), frame.size());
}

TEST(DecodeFrame, NeedsMoreWithoutConsuming) {
  const base::Bytes cases[] = {
      {},
      repeat(0x80, 9),
      hex("05 92 01"),
      concat({hex("80 80 80 04"), repeat(0, 1000)}),
  };
  for (const auto& bytes : cases) {
    FrameBuffer buffer = buffer_of(bytes);
    auto result = decode_frame(buffer);
    ASSERT_TRUE(result.has_value()) << base::to_hex(bytes);
    EXPECT_FALSE(result->has_value()) << base::to_hex(bytes);
    EXPECT_EQ(base::to_hex(buffer.view()), base::to_hex(bytes));
  }
}

TEST(DecodeFrame, ErrorsLeaveTheBufferAsItWas) {
  struct Case {
    base::Bytes bytes;
    FrameError error;
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {repeat(0x80, 10), FrameError::bad_length(), "malformed length prefix", "BadLength"},
      {repeat(0xff, 12), FrameError::bad_length(), "malformed length prefix", "BadLength"},
      {hex("81 80 80 04"), FrameError::too_large(8388609),
       "frame of 8388609 bytes exceeds the 8388608-byte limit", "TooLarge(8388609)"},
      {hex("ff ff ff ff ff ff ff ff ff 01"), FrameError::too_large(0xffffffffffffffffULL),
       "frame of 18446744073709551615 bytes exceeds the 8388608-byte limit",
       "TooLarge(18446744073709551615)"},
      {hex("01 07"),
       FrameError::decode("failed to decode Protobuf message: invalid wire type value: 7"),
       "malformed message: failed to decode Protobuf message: invalid wire type value: 7",
       "Decode(\"failed to decode Protobuf message: invalid wire type value: 7\")"},
  };
  for (const auto& c : cases) {
    FrameBuffer buffer = buffer_of(c.bytes);
    auto result = decode_frame(buffer);
    ASSERT_FALSE(result.has_value()) << base::to_hex(c.bytes);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(result.error().message(), c.text);
    EXPECT_EQ(result.error().debug(), c.debug);
    EXPECT_EQ(base::to_hex(buffer.view()), base::to_hex(c.bytes));
    // Asking again gives the same answer: the reader cannot get past it.
    EXPECT_EQ(decode_frame(buffer).error(), c.error);
  }
}

TEST(DecodeFrame, EmptyAndPaddedPrefixes) {
  struct Case {
    base::Bytes bytes;
    std::size_t consumed;
  };
  const Case cases[] = {
      {hex("00"), 1},
      {hex("80 00"), 2},
      {hex("80 80 80 80 80 80 80 80 80 00"), 10},
  };
  for (const auto& c : cases) {
    FrameBuffer buffer = buffer_of(concat({c.bytes, hex("ee")}));
    auto result = decode_frame(buffer);
    ASSERT_TRUE(result.has_value() && result->has_value()) << base::to_hex(c.bytes);
    EXPECT_EQ(**result, Envelope{});
    EXPECT_EQ(base::to_hex(buffer.view()), "ee");
  }
}

TEST(DecodeFrame, BodyOfExactlyTheLimitIsAccepted) {
  // VideoFrame data sized so that the whole body is 8,388,608 bytes:
  // envelope key (1) + length (4) + data key (1) + length (4) + data.
  const std::size_t data_len = kMaxFrameBody - 10;
  Envelope e{VideoFrame{.data = base::Bytes(data_len, 0x5a)}};
  ASSERT_EQ(encoded_len(e), kMaxFrameBody);
  const base::Bytes frame = encode_frame(e);
  ASSERT_EQ(base::to_hex(base::ByteView(frame).first(4)), "80808004");

  FrameBuffer buffer;
  buffer.append(base::ByteView(frame).first(frame.size() - 1));
  auto partial = decode_frame(buffer);
  ASSERT_TRUE(partial.has_value());
  EXPECT_FALSE(partial->has_value());

  buffer.append(base::ByteView(frame).last(1));
  auto whole = decode_frame(buffer);
  ASSERT_TRUE(whole.has_value() && whole->has_value());
  EXPECT_EQ(std::get<VideoFrame>((*whole)->msg).data.size(), data_len);
  EXPECT_TRUE(buffer.empty());
}

// A reader may lower the body limit (for a peer not yet authenticated): a
// body of exactly the limit passes, one byte more is refused from its prefix
// alone, naming the limit; the limit never rises past the framing limit.
TEST(DecodeFrame, LoweredBodyLimit) {
  const Envelope e{ClipboardData{std::string(1000, 'a')}};
  const std::uint64_t body = encoded_len(e);
  const base::Bytes frame = encode_frame(e);
  {
    FrameBuffer buffer = buffer_of(frame);
    buffer.limit_body(body);
    auto whole = decode_frame(buffer);
    ASSERT_TRUE(whole.has_value() && whole->has_value());
    EXPECT_EQ(**whole, e);
  }
  {
    FrameBuffer buffer = buffer_of(base::ByteView(frame).first(2));
    buffer.limit_body(body - 1);
    auto refused = decode_frame(buffer);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), FrameError::too_large(body, body - 1));
    EXPECT_EQ(refused.error().message(), "frame of 1006 bytes exceeds the 1005-byte limit");
    EXPECT_EQ(refused.error().debug(), "TooLarge(1006, 1005)");
  }
  FrameBuffer buffer;
  buffer.limit_body(kMaxFrameBody + 1);
  EXPECT_EQ(buffer.max_body(), kMaxFrameBody);
}

// Once the prefix has been seen, the rest of the frame lands in storage of
// the right size: the bytes already received are not moved again.
TEST(DecodeFrame, KnownLengthStopsTheBufferFromMovingItsBytes) {
  const base::Bytes frame = encode_frame(Envelope{VideoFrame{.data = base::Bytes(100'000, 7)}});
  constexpr std::size_t kRead = 1400;
  FrameBuffer buffer;
  buffer.append(base::ByteView(frame).first(kRead));
  ASSERT_FALSE(decode_frame(buffer)->has_value());
  const std::uint8_t* storage = buffer.view().data();
  std::size_t pos = kRead;
  while (pos + kRead < frame.size()) {
    buffer.append(base::ByteView(frame).subspan(pos, kRead));
    pos += kRead;
    ASSERT_FALSE(decode_frame(buffer)->has_value());
    ASSERT_EQ(buffer.view().data(), storage) << "moved after " << pos << " bytes";
  }
  buffer.append(base::ByteView(frame).subspan(pos));
  auto whole = decode_frame(buffer);
  ASSERT_TRUE(whole.has_value() && whole->has_value());
  EXPECT_EQ(std::get<VideoFrame>((*whole)->msg).data, base::Bytes(100'000, 7));
}

TEST(DecodeFrame, SeveralFramesInOneBufferThenAHalfFrame) {
  const base::Bytes first = encode_frame(Envelope{Ping{.nonce = 1}});
  const base::Bytes second = encode_frame(Envelope{Pong{.nonce = 2}});
  const base::Bytes third = encode_frame(Envelope{Notice{.kind = 3, .message = "switching"}});
  const base::Bytes half(third.begin(), third.begin() + third.size() / 2);
  FrameBuffer buffer = buffer_of(concat({first, second, half}));

  auto a = decode_frame(buffer);
  ASSERT_TRUE(a.has_value() && a->has_value());
  EXPECT_EQ(**a, (Envelope{Ping{.nonce = 1}}));
  auto b = decode_frame(buffer);
  ASSERT_TRUE(b.has_value() && b->has_value());
  EXPECT_EQ(**b, (Envelope{Pong{.nonce = 2}}));
  auto c = decode_frame(buffer);
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->has_value());
  EXPECT_EQ(base::to_hex(buffer.view()), base::to_hex(half));

  buffer.append(base::ByteView(third).subspan(half.size()));
  auto d = decode_frame(buffer);
  ASSERT_TRUE(d.has_value() && d->has_value());
  EXPECT_EQ(**d, (Envelope{Notice{.kind = 3, .message = "switching"}}));
  EXPECT_TRUE(buffer.empty());
}

// A stream cut at random points must yield exactly the frames that were sent,
// whatever the chunk sizes (this exercises the buffer's read mark and
// compaction together).
TEST(DecodeFrame, RandomChunkingDeliversEveryFrameInOrder) {
  std::mt19937 rng(20261214);
  std::vector<Envelope> sent;
  base::Bytes stream;
  for (int i = 0; i < 300; ++i) {
    Envelope e;
    if (i % 3 == 0) {
      e.msg = VideoFrame{.sequence = static_cast<std::uint64_t>(i),
                         .data = base::Bytes(rng() % 5000, static_cast<std::uint8_t>(i))};
    } else if (i % 3 == 1) {
      e.msg = KeyEvent{.scancode = static_cast<std::uint32_t>(i), .pressed = true};
    }
    const base::Bytes frame = encode_frame(e);
    stream.insert(stream.end(), frame.begin(), frame.end());
    sent.push_back(std::move(e));
  }

  FrameBuffer buffer;
  std::vector<Envelope> received;
  std::size_t pos = 0;
  while (pos < stream.size()) {
    const std::size_t chunk = std::min<std::size_t>(1 + rng() % 3000, stream.size() - pos);
    buffer.append(base::ByteView(stream).subspan(pos, chunk));
    pos += chunk;
    for (;;) {
      auto result = decode_frame(buffer);
      ASSERT_TRUE(result.has_value()) << result.error().message();
      if (!result->has_value()) break;
      received.push_back(std::move(**result));
    }
  }
  EXPECT_TRUE(buffer.empty());
  ASSERT_EQ(received.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(received[i], sent[i]) << i;
}

}  // namespace
}  // namespace zentra::proto
