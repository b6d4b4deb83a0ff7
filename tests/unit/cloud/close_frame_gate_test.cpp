#include "cloud/close_frame_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zentra::cloud {
namespace {

std::array<std::uint8_t, kFrameHeadBytes> head_of(const std::vector<std::uint8_t>& bytes) {
  std::array<std::uint8_t, kFrameHeadBytes> head{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), head.size()), head.begin());
  return head;
}

// Frames as a WebSocket client writes them (masked) and as a test may write
// them unmasked: the size covers header and payload, a Close frame's code is
// read through the mask.
TEST(CloseFrameGate, ReadsTheFrameAtTheStartOfAWrite) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<OutgoingFrame> expected;
  };
  const Case cases[] = {
      {"masked text of 5",
       {0x81, 0x85, 1, 2, 3, 4, 'h', 'e', 'l', 'l', 'o'},
       OutgoingFrame{false, 11, {}}},
      {"pong without payload", {0x8A, 0x80, 1, 2, 3, 4}, OutgoingFrame{false, 6, {}}},
      {"masked close 1000",
       {0x88, 0x82, 0x11, 0x22, 0x33, 0x44, 0x03 ^ 0x11, 0xE8 ^ 0x22},
       OutgoingFrame{true, 8, 1000}},
      {"unmasked close 1002", {0x88, 0x02, 0x03, 0xEA}, OutgoingFrame{true, 4, 1002}},
      {"close without code", {0x88, 0x80, 1, 2, 3, 4}, OutgoingFrame{true, 6, {}}},
      {"16-bit length", {0x81, 0xFE, 0x01, 0x00, 1, 2, 3, 4}, OutgoingFrame{false, 8 + 256, {}}},
      {"64-bit length",
       {0x82, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4},
       OutgoingFrame{false, 14 + (std::uint64_t{1} << 32), {}}},
      {"one byte", {0x88}, std::nullopt},
      {"cut inside the length", {0x81, 0xFE, 0x01}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame = read_outgoing_frame(head_of(c.bytes), c.bytes.size());
    ASSERT_EQ(frame.has_value(), c.expected.has_value());
    if (!frame) continue;
    EXPECT_EQ(frame->close, c.expected->close);
    EXPECT_EQ(frame->size, c.expected->size);
    EXPECT_EQ(frame->code, c.expected->code);
  }
}

}  // namespace
}  // namespace zentra::cloud
