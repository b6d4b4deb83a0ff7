#include "viewer/web/web_control_channel.hpp"

#include <optional>
#include <utility>

namespace zentra::viewer {
namespace {

// Builds the ControlChannel once the channel is open and waits for room in
// the ready queue. Without a ready receiver the value is simply dropped, and
// with it the inbox receiver, so the channel's later messages are dropped.
asio::awaitable<void> deliver_control_channel(ControlChannel control, ReadySender ready) {
  co_await ready.send(std::move(control));
}

// What the one-shot open handler takes over.
struct PendingDelivery {
  std::weak_ptr<DataChannel> channel;
  std::optional<runtime::QueueReceiver<base::Bytes>> inbox;
  std::optional<runtime::WatchReceiver<bool>> closed;
  std::optional<ReadySender> ready;
};

// The open handler's work: one delivery at most.
asio::awaitable<void> open_control_channel(std::shared_ptr<PendingDelivery> pending) {
  auto channel = pending->channel.lock();
  if (!channel || !pending->ready) co_return;
  ControlChannel control{std::move(channel), std::move(*pending->inbox),
                         std::move(*pending->closed)};
  ReadySender ready = std::move(*pending->ready);
  pending->ready.reset();
  co_await deliver_control_channel(std::move(control), std::move(ready));
}

}  // namespace

std::string ControlFrameError::message() const {
  switch (kind_) {
    case Kind::framing:
      return framing_text_;
    case Kind::incomplete:
      return "incomplete control frame";
    case Kind::trailing:
      return "unexpected trailing data";
  }
  return "incomplete control frame";
}

asio::awaitable<void> forward_dc_message(runtime::QueueSender<base::Bytes> inbox,
                                         base::Bytes payload) {
  if (payload.size() > kMaxControlMessage) co_return;
  co_await inbox.send(std::move(payload));
}

asio::awaitable<void> accept_control_channel(std::shared_ptr<DataChannel> channel,
                                             ReadySender ready) {
  if (channel->label() != kControlChannelLabel) {
    co_await channel->close();
    co_return;
  }
  auto [inbox_tx, inbox_rx] = runtime::make_queue<base::Bytes>(kControlInboxCapacity);
  auto [closed_tx, closed_rx] = runtime::make_watch(false);
  auto closed_sender = std::make_shared<runtime::WatchSender<bool>>(std::move(closed_tx));
  auto inbox_sender = std::make_shared<runtime::QueueSender<base::Bytes>>(std::move(inbox_tx));
  // The open handler keeps only a weak handle: the stack owns the channel,
  // and a strong one here would keep it alive through its own handler.
  auto pending = std::make_shared<PendingDelivery>(
      PendingDelivery{channel, std::move(inbox_rx), std::move(closed_rx), std::move(ready)});

  channel->set_handlers([closed_sender] { closed_sender->send(true); },
                        [inbox_sender](base::Bytes payload) {
                          return forward_dc_message(*inbox_sender, std::move(payload));
                        },
                        [pending] { return open_control_channel(pending); });
}

std::expected<proto::Envelope, ControlFrameError> decode_control_frame(base::ByteView message) {
  proto::FrameBuffer buffer;
  buffer.append(message);
  auto frame = proto::decode_frame(buffer);
  if (!frame) return std::unexpected(ControlFrameError::framing(frame.error()));
  if (!*frame) return std::unexpected(ControlFrameError::incomplete());
  if (!buffer.empty()) return std::unexpected(ControlFrameError::trailing());
  return std::move(**frame);
}

std::expected<void, base::TextError> send_control_frame(DataChannel& channel,
                                                        const proto::Envelope& envelope) {
  const base::Bytes frame = proto::encode_frame(envelope);
  return channel.send(frame);
}

}  // namespace zentra::viewer
