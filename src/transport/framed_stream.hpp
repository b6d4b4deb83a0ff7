// Framed zentra.v1 messages over one QUIC stream: each Envelope is one frame
// (length varint, then the body). The QUIC viewer session reads the control
// stream with `recv_message` and answers with `send_message`; the test viewer
// plays the other side with the same calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>

#include "base/bytes.hpp"
#include "proto/frame.hpp"
#include "proto/messages.hpp"
#include "runtime/asio.hpp"
#include "runtime/waker.hpp"
#include "transport/connection.hpp"
#include "transport/transport_error.hpp"

namespace zentra::transport {

// Bytes taken from the stream per read.
inline constexpr std::size_t kReadChunkSize = 65'536;

// The next message, or nothing when the peer finished its send half cleanly
// between two frames.
using RecvOutput = std::expected<std::optional<proto::Envelope>, TransportError>;

// A select branch yielding what `recv_message` returns. Every chunk is moved
// into `buffer` as soon as it is read and a frame leaves `buffer` only when it
// is returned, so a select that takes another branch loses nothing: the next
// wait continues where this one stopped. Stream and buffer must outlive it.
class MessageRecv {
 public:
  using Output = RecvOutput;
  MessageRecv(RecvStream& stream, proto::FrameBuffer& buffer)
      : stream_(&stream), buffer_(&buffer) {}
  std::optional<Output> poll();
  void arm(const runtime::WakerPtr& waker) { stream_->arm(waker); }

 private:
  RecvStream* stream_;
  proto::FrameBuffer* buffer_;
  base::Bytes chunk_;
};

inline MessageRecv next_message(RecvStream& stream, proto::FrameBuffer& buffer) {
  return MessageRecv(stream, buffer);
}

// Errors: `Framing` for a frame the codec refuses or an end of stream inside
// a frame, `StreamRead` for a reset stream or a lost connection.
asio::awaitable<RecvOutput> recv_message(RecvStream& stream, proto::FrameBuffer& buffer);

// Writes `envelope` as one frame; success once every byte was handed to the
// stream (not once the peer has it). Errors: `StreamWrite`.
asio::awaitable<std::expected<void, TransportError>> send_message(SendStream& stream,
                                                                  const proto::Envelope& envelope);

// Finishes the send half, then waits until the peer acknowledged everything
// or stopped the stream, the connection ended, or `timeout` passed. Reports
// nothing: it is the last thing done on a send half.
asio::awaitable<void> finish_stream(SendStream& stream,
                                    std::chrono::steady_clock::duration timeout);

}  // namespace zentra::transport
