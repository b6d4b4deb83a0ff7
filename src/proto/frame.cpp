/*
 * Splits a byte stream into length-prefixed Envelope frames and builds such frames. decode_frame
 * scans the varint prefix at the FrameBuffer's read mark and checks the announced length against
 * the buffer's body limit. It then waits, reserving room, until the whole frame has arrived,
 * decodes the body, and only then consumes it. FrameBuffer keeps a read mark into one growable
 * byte vector and slides the unread bytes to the front only when storage must grow or a known
 * frame needs the room.
 */
#include "proto/frame.hpp"

#include <algorithm>
#include <cstring>

#include "base/debug_text.hpp"
#include "proto/codec.hpp"
#include "proto/varint.hpp"

namespace zentra::proto {
namespace {

// Result of a complete scan: the announced body length and how many bytes the varint itself took.
struct Prefix {
  std::uint64_t body_len;
  std::size_t prefix_len;
};

enum class PrefixState { Complete, Incomplete, Malformed };

// Complete once a byte without the continuation flag ends the varint within the first
// kMaxVarintBytes bytes. If every available byte carries the flag, fewer than kMaxVarintBytes
// bytes (including none) means more may follow. kMaxVarintBytes or more means the prefix is too
// long to be valid.
PrefixState scan_prefix(base::ByteView bytes, Prefix& prefix) {
  std::uint64_t value = 0;
  const std::size_t limit = std::min(bytes.size(), kMaxVarintBytes);
  for (std::size_t i = 0; i < limit; ++i) {
    const std::uint8_t b = bytes[i];
    // Bits beyond 64 of a padded prefix fall off the accumulator.
    value |= std::uint64_t{static_cast<std::uint8_t>(b & kVarintPayload)} << (kVarintGroupBits * i);
    if (b < kVarintContinue) {
      prefix = {value, i + 1};
      return PrefixState::Complete;
    }
  }
  return bytes.size() < kMaxVarintBytes ? PrefixState::Incomplete : PrefixState::Malformed;
}

}  // namespace

// The trailing return only runs for a kind_ outside the enumeration.
std::string FrameError::message() const {
  switch (kind_) {
    case Kind::TooLarge:
      return "frame of " + std::to_string(length_) + " bytes exceeds the " +
             std::to_string(limit_) + "-byte limit";
    case Kind::BadLength:
      return "malformed length prefix";
    case Kind::Decode:
      return "malformed message: " + text_;
  }
  return {};
}

std::string FrameError::debug() const {
  switch (kind_) {
    case Kind::TooLarge:
      // The limit is printed only when a lowered body limit was broken.
      return "TooLarge(" + std::to_string(length_) +
             (limit_ == kMaxFrameBody ? "" : ", " + std::to_string(limit_)) + ")";
    case Kind::BadLength:
      return "BadLength";
    case Kind::Decode:
      return "Decode(" + base::debug_quoted(text_) + ")";
  }
  return {};
}

void FrameBuffer::limit_body(std::uint64_t max_body) {
  max_body_ = std::min(max_body, kMaxFrameBody);
}

void FrameBuffer::append(base::ByteView bytes) {
  if (bytes.empty()) return;
  // Compacting only when the insert would reallocate anyway keeps appends amortised linear, and
  // the moved bytes may then fit without growth.
  if (start_ > 0 && data_.size() + bytes.size() > data_.capacity()) compact();
  data_.insert(data_.end(), bytes.begin(), bytes.end());
}

void FrameBuffer::consume(std::size_t n) {
  start_ += std::min(n, size());
  // Resetting the mark once all is read lets later appends start at the front without moving
  // anything.
  if (start_ == data_.size()) {
    data_.clear();
    start_ = 0;
  }
}

void FrameBuffer::reserve_total(std::size_t total) {
  // Room is counted from the read mark, so a frame that already fits moves nothing.
  if (data_.capacity() - start_ >= total) return;
  compact();
  data_.reserve(total);
}

void FrameBuffer::compact() {
  if (start_ == 0) return;
  // The ranges may overlap, hence memmove. size() must be read before start_ is reset, or the old
  // length would be kept.
  std::memmove(data_.data(), data_.data() + start_, size());
  data_.resize(size());
  start_ = 0;
}

std::size_t frame_len(const Envelope& envelope) {
  const std::size_t body = encoded_len(envelope);
  return varint_len(body) + body;
}

void encode_frame_into(const Envelope& envelope, std::span<std::uint8_t> out) {
  // put_varint writes the length prefix at the front of out and returns where the body starts; out
  // must be exactly frame_len bytes.
  encode_msg_to(envelope, put_varint(out.data(), encoded_len(envelope)));
}

base::Bytes encode_frame(const Envelope& envelope) {
  base::Bytes frame(frame_len(envelope));
  encode_frame_into(envelope, frame);
  return frame;
}

std::expected<std::optional<Envelope>, FrameError> decode_frame(FrameBuffer& buffer) {
  const base::ByteView bytes = buffer.view();
  Prefix prefix{};
  switch (scan_prefix(bytes, prefix)) {
    case PrefixState::Incomplete:
      return std::nullopt;
    case PrefixState::Malformed:
      return std::unexpected(FrameError::bad_length());
    case PrefixState::Complete:
      break;
  }
  // Checked before reserving, so an announced length never makes the buffer reserve more than
  // max_body_ plus the prefix.
  if (prefix.body_len > buffer.max_body_) {
    return std::unexpected(FrameError::too_large(prefix.body_len, buffer.max_body_));
  }
  // Example: a 300-byte body has a two-byte prefix, so total is 302 and nothing is decoded until
  // 302 bytes are held.
  const std::size_t total = prefix.prefix_len + static_cast<std::size_t>(prefix.body_len);
  if (bytes.size() < total) {
    buffer.reserve_total(total);
    return std::nullopt;
  }
  auto envelope = decode_envelope(bytes.subspan(prefix.prefix_len, prefix.body_len));
  // On an error nothing is consumed, so the buffer still starts at the bad frame.
  if (!envelope) return std::unexpected(FrameError::decode(envelope.error().message()));
  buffer.consume(total);
  return std::optional<Envelope>(std::move(*envelope));
}

}  // namespace zentra::proto
