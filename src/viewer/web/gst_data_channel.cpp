#include "viewer/web/gst_data_channel.hpp"

#include <algorithm>

#include "runtime/deadline.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "viewer/web/gst_weak_callback.hpp"

namespace zentra::viewer {
namespace {

// The stack may report a channel's close late or never once the peer is gone.
constexpr std::chrono::seconds kChannelCloseLimit{2};
// The stack counts a message as sent as soon as its queue hands it on, a
// moment before the SCTP stream has it; a close in that moment drops the
// message (the stream reset overtakes it). A close therefore first waits,
// within a bound, for the queue to empty and then for the hand-over.
constexpr std::chrono::seconds kChannelFlushLimit{1};
constexpr std::chrono::milliseconds kChannelFlushPoll{5};
constexpr std::chrono::milliseconds kChannelHandOver{50};
// Messages a channel holds before its session has registered a handler or
// while the handler is busy; beyond that the stack's delivery thread waits,
// which holds the browser back instead of buffering without bound.
constexpr std::size_t kStagedMessages = 8;

}  // namespace

GstDataChannel::GstDataChannel(asio::any_io_executor executor, GstWebRTCDataChannel* channel,
                               std::shared_ptr<TextTap> texts)
    : executor_(std::move(executor)),
      channel_(static_cast<GstWebRTCDataChannel*>(g_object_ref(channel))),
      texts_(std::move(texts)) {}

GstDataChannel::~GstDataChannel() {
  shutdown();
  for (const gulong id : signal_ids_)
    g_signal_handler_disconnect(channel_.get(), id);
}

std::chrono::steady_clock::time_point GstDataChannel::close_deadline() {
  return runtime::now() + kChannelFlushLimit + kChannelCloseLimit;
}

void GstDataChannel::attach() {
  GstWebRTCDataChannel* channel = channel_.get();
  signal_ids_ = {
      gst::connect_weak<&GstDataChannel::on_open>(channel, "on-open", weak_from_this()),
      gst::connect_weak<&GstDataChannel::on_close>(channel, "on-close", weak_from_this()),
      gst::connect_weak<&GstDataChannel::on_message_data>(channel, "on-message-data",
                                                          weak_from_this()),
      gst::connect_weak<&GstDataChannel::on_message_string>(channel, "on-message-string",
                                                            weak_from_this()),
  };
}

std::string GstDataChannel::label() const {
  return gst::text_of(gst::owned_property<gst::TextRef>(channel_.get(), "label"));
}

void GstDataChannel::set_handlers(CloseHandler on_close, MessageHandler on_message,
                                  OpenHandler on_open) {
  bool closed_already = false;
  {
    std::lock_guard lock(mutex_);
    on_close_ = std::move(on_close);
    on_message_ = std::move(on_message);
    on_open_ = std::move(on_open);
    closed_already = close_seen_;
  }
  // Read once the open handler is in place and outside the mutex, which the
  // stack's threads take in callbacks: an open after this read reaches the
  // handler through on_open, one before it through this read.
  const bool open_now = ready_state() == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  if (closed_already) post([self = shared_from_this()] { self->run_close_handler(); });
  if (open_now) post([self = shared_from_this()] { self->handle_open(); });
  drain();
}

std::expected<void, base::TextError> GstDataChannel::send(base::ByteView message) {
  if (ready_state() != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
    return std::unexpected(base::TextError("data channel is not open"));
  }
  const gst::BytesRef bytes(g_bytes_new(message.data(), message.size()));
  GError* raw_error = nullptr;
  sent_.store(true);
  const gboolean ok =
      gst_webrtc_data_channel_send_data_full(channel_.get(), bytes.get(), &raw_error);
  const gst::ErrorRef error(raw_error);
  if (!ok) {
    return std::unexpected(
        base::TextError(error != nullptr ? error->message : "data channel send failed"));
  }
  return {};
}

asio::awaitable<void> GstDataChannel::close() {
  co_await close_by(close_deadline());
}

asio::awaitable<void> GstDataChannel::close_by(std::chrono::steady_clock::time_point deadline) {
  auto closed = closed_tx_.subscribe();
  const bool already = ready_state() == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED || closed_seen();
  if (!already) {
    co_await flush(std::min(deadline, runtime::now() + kChannelFlushLimit));
    gst_webrtc_data_channel_close(channel_.get());
    co_await runtime::select(closed.changed(), runtime::deadline_branch(deadline));
  }
  shutdown();
}

void GstDataChannel::shutdown() {
  {
    std::lock_guard lock(mutex_);
    shut_ = true;
    staged_.clear();
    // The handlers hold the channel; dropping them breaks that cycle.
    on_close_ = nullptr;
    on_message_ = nullptr;
    on_open_ = nullptr;
  }
  room_.notify_all();
}

void GstDataChannel::on_open(GstWebRTCDataChannel*) {
  post([self = shared_from_this()] { self->handle_open(); });
}

void GstDataChannel::on_close(GstWebRTCDataChannel*) {
  {
    std::lock_guard lock(mutex_);
    close_seen_ = true;
  }
  closed_tx_.send(true);
  post([self = shared_from_this()] { self->run_close_handler(); });
}

void GstDataChannel::on_message_data(GstWebRTCDataChannel*, GBytes* bytes) {
  gsize size = 0;
  const auto* raw =
      static_cast<const std::uint8_t*>(bytes != nullptr ? g_bytes_get_data(bytes, &size) : nullptr);
  stage(base::Bytes(raw, raw + size));
}

void GstDataChannel::on_message_string(GstWebRTCDataChannel* channel, const gchar* text) {
  const std::string_view cut = text != nullptr ? text : "";
  // An empty text message comes as null and was never recorded.
  std::string whole(cut);
  if (text != nullptr) whole = texts_->whole(gst::property<gint>(channel, "id", -1), cut);
  stage(base::to_bytes(base::as_bytes(std::string_view(whole))));
}

std::uint64_t GstDataChannel::buffered_amount() const {
  return gst::property<guint64>(channel_.get(), "buffered-amount", 0);
}

GstWebRTCDataChannelState GstDataChannel::ready_state() const {
  return gst::property(channel_.get(), "ready-state", GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED);
}

bool GstDataChannel::closed_seen() {
  std::lock_guard lock(mutex_);
  return close_seen_;
}

// Gives messages already sent the time to reach the SCTP stream, so that
// the last word before a close (a refused authentication) is not lost.
// A channel the host never sent on has nothing to wait for.
asio::awaitable<void> GstDataChannel::flush(std::chrono::steady_clock::time_point deadline) {
  if (!sent_.load()) co_return;
  while (buffered_amount() > 0 && runtime::now() < deadline &&
         ready_state() == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
    co_await runtime::sleep_for(kChannelFlushPoll);
  }
  if (ready_state() == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
    co_await runtime::sleep_for(
        std::min<runtime::Duration>(kChannelHandOver, runtime::time_left(deadline)));
  }
}

// On a stack thread: waits while the stage is full, so that a session that
// does not read holds the browser back.
void GstDataChannel::stage(base::Bytes message) {
  {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return shut_ || staged_.size() < kStagedMessages; });
    if (shut_) return;
    staged_.push_back(std::move(message));
  }
  post([self = shared_from_this()] { self->drain(); });
}

// On the executor: starts the delivery of staged messages unless it runs.
void GstDataChannel::drain() {
  {
    std::lock_guard lock(mutex_);
    if (draining_ || !on_message_ || staged_.empty() || shut_) return;
    draining_ = true;
  }
  runtime::spawn(executor_, deliver(shared_from_this()));
}

asio::awaitable<void> GstDataChannel::deliver(std::shared_ptr<GstDataChannel> self) {
  for (;;) {
    base::Bytes message;
    MessageHandler handler;
    {
      std::lock_guard lock(self->mutex_);
      if (self->staged_.empty() || self->shut_) {
        self->draining_ = false;
        co_return;
      }
      message = std::move(self->staged_.front());
      self->staged_.pop_front();
      handler = self->on_message_;
    }
    self->room_.notify_all();
    co_await handler(std::move(message));
  }
}

void GstDataChannel::handle_open() {
  OpenHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (opened_ || !on_open_) return;
    opened_ = true;
    handler = std::move(on_open_);
    on_open_ = nullptr;
  }
  runtime::spawn(executor_, handler());
}

void GstDataChannel::run_close_handler() {
  CloseHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = on_close_;
  }
  if (handler) handler();
}

}  // namespace zentra::viewer
