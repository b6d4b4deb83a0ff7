#include <gtest/gtest.h>

#include "proto/codec.hpp"
#include "proto/frame.hpp"

namespace zentra::proto {
namespace {

TEST(Smoke, PingFrameRoundTrip) {
  Envelope e{Ping{7, 9}};
  base::Bytes frame = encode_frame(e);
  FrameBuffer buffer;
  frame_buffer_append(buffer, frame);
  auto out = decode_frame(buffer);
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ(**out, e);
}

}  // namespace
}  // namespace zentra::proto
