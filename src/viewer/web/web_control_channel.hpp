// The browser's control data channel: accepted by its label, its messages
// turned into a bounded inbox that the session awaits, its close into a
// signal. Every message on it, either way, is exactly one frame. Made by the
// WebRTC session setup, consumed by the browser session and its pump.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "proto/frame.hpp"
#include "proto/messages.hpp"
#include "runtime/asio.hpp"
#include "runtime/queue.hpp"
#include "runtime/watch.hpp"
#include "viewer/web/web_data_channel.hpp"

namespace zentra::viewer {

inline constexpr std::string_view kControlChannelLabel = "zentra";
inline constexpr std::size_t kControlInboxCapacity = 128;
// Larger inbound messages are dropped on arrival, which bounds what one
// session buffers to 128 x 8 KiB.
inline constexpr std::size_t kMaxControlMessage = 8192;

struct ControlChannel {
  std::shared_ptr<DataChannel> channel;
  runtime::QueueReceiver<base::Bytes> inbox;
  // Changes when the channel closes; starts unseen, so a close before the
  // session looks still counts.
  runtime::WatchReceiver<bool> closed;
};

// The ready queue (capacity 1) from the data-channel handler to the session.
inline constexpr std::size_t kReadyQueueCapacity = 1;
using ReadySender = runtime::QueueSender<ControlChannel>;
using ReadyReceiver = runtime::QueueReceiver<ControlChannel>;

// Run for every data channel the browser opens. A channel labelled other than
// "zentra" is closed; the right one gets its handlers and, once open, is put
// into the ready queue as a ControlChannel (waiting for room; dropped if the
// session is gone).
asio::awaitable<void> accept_control_channel(std::shared_ptr<DataChannel> channel,
                                             ReadySender ready);

// Puts one received message into the inbox, waiting for room, unless it is
// over the size limit or the session is gone.
asio::awaitable<void> forward_dc_message(runtime::QueueSender<base::Bytes> inbox,
                                         base::Bytes payload);

class ControlFrameError {
 public:
  enum class Kind { framing, incomplete, trailing };
  static ControlFrameError framing(proto::FrameError error) {
    return ControlFrameError(Kind::framing, error.message());
  }
  static ControlFrameError incomplete() { return ControlFrameError(Kind::incomplete, {}); }
  static ControlFrameError trailing() { return ControlFrameError(Kind::trailing, {}); }

  Kind kind() const { return kind_; }
  std::string message() const;
  bool operator==(const ControlFrameError&) const = default;

 private:
  ControlFrameError(Kind kind, std::string framing_text)
      : kind_(kind), framing_text_(std::move(framing_text)) {}
  Kind kind_;
  std::string framing_text_;
};

// Exactly one frame, or why not.
std::expected<proto::Envelope, ControlFrameError> decode_control_frame(base::ByteView message);

// Sends `envelope` as one frame in one binary message.
std::expected<void, base::TextError> send_control_frame(DataChannel& channel,
                                                        const proto::Envelope& envelope);

}  // namespace zentra::viewer
