// Frames on every byte channel: the body length as an unsigned LEB128 varint,
// then one encoded Envelope. Stream readers (QUIC control stream, agent pipe)
// append received bytes to a FrameBuffer and take frames off its front; the
// browser's data channel decodes each message as exactly one frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.hpp"
#include "proto/messages.hpp"

namespace zentra::proto {

// Largest body a receiver accepts; a body of exactly this size is allowed.
inline constexpr std::uint64_t kMaxFrameBody = 8'388'608;

class FrameError {
 public:
  enum class Kind { TooLarge, BadLength, Decode };

  static FrameError too_large(std::uint64_t length, std::uint64_t limit = kMaxFrameBody) {
    return FrameError(Kind::TooLarge, length, limit, {});
  }
  static FrameError bad_length() { return FrameError(Kind::BadLength, 0, 0, {}); }
  static FrameError decode(std::string text) {
    return FrameError(Kind::Decode, 0, 0, std::move(text));
  }

  Kind kind() const { return kind_; }
  // The announced body length of a TooLarge error, and the limit it broke.
  std::uint64_t length() const { return length_; }
  std::uint64_t limit() const { return limit_; }
  // The decoding error's text of a Decode error.
  const std::string& text() const { return text_; }

  // "frame of {length} bytes exceeds the {limit}-byte limit",
  // "malformed length prefix" or "malformed message: {text}".
  std::string message() const;
  // TooLarge(length) (TooLarge(length, limit) below the framing limit),
  // BadLength or Decode("text").
  std::string debug() const;

  bool operator==(const FrameError&) const = default;

 private:
  FrameError(Kind kind, std::uint64_t length, std::uint64_t limit, std::string text)
      : kind_(kind), length_(length), limit_(limit), text_(std::move(text)) {}

  Kind kind_;
  std::uint64_t length_;
  std::uint64_t limit_;
  std::string text_;
};

// Received bytes not yet returned as frames, oldest first. Consumed frames
// are dropped by moving a read mark; the kept bytes are moved to the front
// only when the storage must grow, so taking many small frames out of one
// large read stays linear. The body limit is the framing limit unless the
// reader lowers it (a peer that has not authenticated yet).
class FrameBuffer {
 public:
  FrameBuffer() = default;

  // Frames whose body is longer than `max_body` are refused from now on
  // (TooLarge); the framing limit is the most it can be.
  void limit_body(std::uint64_t max_body);
  std::uint64_t max_body() const { return max_body_; }

  base::ByteView view() const { return {data_.data() + start_, data_.size() - start_}; }
  std::size_t size() const { return data_.size() - start_; }
  bool empty() const { return size() == 0; }

  void append(base::ByteView bytes);

 private:
  friend std::expected<std::optional<Envelope>, FrameError> decode_frame(FrameBuffer& buffer);

  // Drops the first `n` bytes (n <= size()).
  void consume(std::size_t n);
  // Makes room for `total` bytes counted from the front, so that the rest of
  // a frame whose length is known arrives without moving what is held.
  void reserve_total(std::size_t total);
  void compact();

  base::Bytes data_;
  std::size_t start_ = 0;
  std::uint64_t max_body_ = kMaxFrameBody;
};

// The frame bytes of `envelope`: one allocation of the exact final size.
base::Bytes encode_frame(const Envelope& envelope);
// The size of `envelope`'s frame, and the frame written into `out` of
// exactly that size (for callers that own the memory, such as wiped buffers).
std::size_t frame_len(const Envelope& envelope);
void encode_frame_into(const Envelope& envelope, std::span<std::uint8_t> out);

// One Envelope taken off the front of `buffer`, std::nullopt when more bytes
// are needed, or the error. Nothing is consumed unless a frame is returned.
std::expected<std::optional<Envelope>, FrameError> decode_frame(FrameBuffer& buffer);

}  // namespace zentra::proto
