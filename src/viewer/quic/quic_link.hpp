// What a QUIC viewer session needs of its connection and control stream: accept
// the stream, read and write framed envelopes, finish the send half, close.
// The transport's accepted connection is adapted to it (quic_transport_link);
// the session and relay tests drive the same code through scripted fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "proto/messages.hpp"
#include "runtime/asio.hpp"

namespace zentra::viewer {

// A transport failure, carried as the transport error's display text
// ("stream read: ...", "framing: ...", "connection: ...").
using LinkError = base::TextError;

class QuicControlStream {
 public:
  virtual ~QuicControlStream() = default;

  // The next envelope; nothing when the viewer finished its send half cleanly
  // between two frames. May be abandoned (cancelled) at any wait without
  // losing bytes: a later call goes on where the abandoned one stopped.
  virtual asio::awaitable<std::expected<std::optional<proto::Envelope>, LinkError>>
  recv_message() = 0;

  // Frames whose body is longer than `max_body` fail the next reads with a
  // framing error (at most the framing limit, where every stream starts).
  virtual void limit_frame_body(std::uint64_t max_body) = 0;

  // Writes one frame; success once every byte was handed to the stream.
  virtual asio::awaitable<std::expected<void, LinkError>> send_message(
      const proto::Envelope& envelope) = 0;

  // Finishes the send half and waits, at most `timeout`, until the viewer has
  // received everything or stopped the stream. Reports nothing.
  virtual asio::awaitable<void> finish_stream(std::chrono::steady_clock::duration timeout) = 0;
};

class QuicViewerConnection {
 public:
  virtual ~QuicViewerConnection() = default;

  // The first bidirectional stream the viewer opens; waits as long as the
  // connection lives (the caller bounds the wait).
  virtual asio::awaitable<std::expected<std::unique_ptr<QuicControlStream>, LinkError>>
  accept_control_stream() = 0;

  // Closes the connection with application error code 0 and an empty reason,
  // unless it is closed already.
  virtual void close() = 0;
};

// A Bye with `reason` (a failed write is ignored), then the send half is
// finished with `finish_timeout`. Used by the session and by the relay.
asio::awaitable<void> send_bye_and_close(std::int32_t reason, QuicControlStream& stream,
                                         std::chrono::steady_clock::duration finish_timeout);

}  // namespace zentra::viewer
