// The protobuf wire codec of the zentra.v1 messages. Our own rather than a
// generated one because the decode-error texts are shown to peers and logged,
// so they are part of the protocol. Used by the frame codec (proto/frame.hpp).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "proto/messages.hpp"

namespace zentra::proto {

// Why decoding failed, with the path of fields that were being decoded.
class DecodeError {
 public:
  explicit DecodeError(std::string reason) : reason_(std::move(reason)) {}

  // Records that the failure happened inside `message`.`field`; called from
  // the innermost field outwards.
  void push(std::string_view message, std::string_view field) {
    path_.emplace_back(message, field);
  }

  // "failed to decode Protobuf message: " + "{message}.{field}: " per item,
  // innermost first, + the reason.
  std::string message() const;
  const std::string& reason() const { return reason_; }

  bool operator==(const DecodeError&) const = default;

 private:
  std::string reason_;
  std::vector<std::pair<std::string_view, std::string_view>> path_;
};

// The exact number of bytes encode_msg writes for `envelope`.
std::size_t encoded_len(const Envelope& envelope);

// Appends the encoding of `envelope` to `buffer`, growing it exactly once.
void encode_msg(const Envelope& envelope, base::Bytes& buffer);

// Writes the encoding into `out`, which must have room for encoded_len bytes;
// returns the position after the last byte written.
std::uint8_t* encode_msg_to(const Envelope& envelope, std::uint8_t* out);

// Decodes one Envelope from exactly `bytes`; unknown fields are dropped.
std::expected<Envelope, DecodeError> decode_envelope(base::ByteView bytes);

}  // namespace zentra::proto
