#include "cloud/close_frame_gate.hpp"

namespace zentra::cloud {
namespace {

constexpr std::uint8_t kOpcodeMask = 0x0F;
constexpr std::uint8_t kCloseOpcode = 0x08;
constexpr std::uint8_t kMaskedBit = 0x80;
constexpr std::uint8_t kLengthMask = 0x7F;
constexpr std::uint8_t kLength16 = 126;
constexpr std::uint8_t kLength64 = 127;
constexpr std::size_t kMaskKeyBytes = 4;
constexpr std::size_t kBaseHeaderBytes = 2;
constexpr std::size_t kCodeBytes = 2;

}  // namespace

std::optional<OutgoingFrame> read_outgoing_frame(
    const std::array<std::uint8_t, kFrameHeadBytes>& head, std::size_t got) {
  if (got < kBaseHeaderBytes) return std::nullopt;
  const std::uint8_t short_length = head[1] & kLengthMask;
  const std::size_t length_bytes = short_length == kLength16   ? 2
                                   : short_length == kLength64 ? 8
                                                               : 0;
  const bool masked = (head[1] & kMaskedBit) != 0;
  const std::size_t header = kBaseHeaderBytes + length_bytes + (masked ? kMaskKeyBytes : 0);
  if (got < kBaseHeaderBytes + length_bytes) return std::nullopt;

  std::uint64_t payload = short_length;
  if (length_bytes != 0) {
    payload = 0;
    for (std::size_t i = 0; i < length_bytes; ++i)
      payload = (payload << 8) | head[kBaseHeaderBytes + i];
  }
  OutgoingFrame frame;
  frame.close = (head[0] & kOpcodeMask) == kCloseOpcode;
  frame.size = header + payload;
  if (frame.close && payload >= kCodeBytes && got >= header + kCodeBytes) {
    std::uint8_t code[kCodeBytes] = {head[header], head[header + 1]};
    if (masked) {
      const std::size_t key = header - kMaskKeyBytes;
      for (std::size_t i = 0; i < kCodeBytes; ++i)
        code[i] ^= head[key + i];
    }
    frame.code = static_cast<std::uint16_t>((code[0] << 8) | code[1]);
  }
  return frame;
}

}  // namespace zentra::cloud
