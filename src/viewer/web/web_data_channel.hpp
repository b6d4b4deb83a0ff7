// A WebRTC data channel as the browser session sees it: its label, handlers
// for close, message and open, binary sends and closing. The peer connection
// (viewer/web/web_peer.hpp) implements it on GStreamer; the control channel
// (viewer/web/web_control_channel.hpp) consumes it.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "runtime/asio.hpp"

namespace zentra::viewer {

class DataChannel {
 public:
  // The channel's message delivery: one message at a time, in arrival order;
  // the next message waits until the work returned for this one has finished.
  // Text and binary messages alike arrive as their bytes.
  using MessageHandler = std::function<asio::awaitable<void>(base::Bytes)>;
  // Runs once, when the channel is open (at once if it already is).
  using OpenHandler = std::function<asio::awaitable<void>()>;
  // Runs when the channel has closed.
  using CloseHandler = std::function<void()>;

  virtual ~DataChannel() = default;

  virtual std::string label() const = 0;
  // Registers the three handlers, in the order close, message, open. Handlers
  // run on the session's executor.
  virtual void set_handlers(CloseHandler on_close, MessageHandler on_message,
                            OpenHandler on_open) = 0;
  // One binary message; refused when the channel is not open.
  virtual std::expected<void, base::TextError> send(base::ByteView message) = 0;
  // Closes the channel and waits until it has closed.
  virtual asio::awaitable<void> close() = 0;
};

}  // namespace zentra::viewer
