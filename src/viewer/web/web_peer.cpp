#include "viewer/web/web_peer.hpp"

#define GST_USE_UNSTABLE_API
#include <boost/asio/post.hpp>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sctp/sctpreceivemeta.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "base/random.hpp"
#include "crypto/certificate_fingerprint.hpp"
#include "runtime/deadline.hpp"
#include "runtime/select.hpp"
#include "runtime/watch.hpp"
#include "viewer/web/web_liveness.hpp"

namespace zentra::viewer {
namespace {

constexpr std::string_view kStreamId = "desktop";
constexpr std::string_view kTrackId = "screen";
constexpr int kClockRate = 90000;
constexpr std::uint64_t kNanosPerMicro = 1000;
// webrtcbin answers an offer in milliseconds; a stack that does not answer an
// operation within this time is treated as broken rather than waited on.
constexpr std::chrono::seconds kOperationLimit{10};
// The stack may report a channel's close late or never once the peer is gone.
constexpr std::chrono::seconds kChannelCloseLimit{2};
// The stack counts a message as sent as soon as its queue hands it on, a
// moment before the SCTP stream has it; a close in that moment drops the
// message (the stream reset overtakes it). A close therefore first waits,
// within a bound, for the queue to empty and then for the hand-over.
constexpr std::chrono::seconds kChannelFlushLimit{1};
constexpr std::chrono::milliseconds kChannelFlushPoll{5};
constexpr std::chrono::milliseconds kChannelHandOver{50};
// Time for the channels' stream resets to reach the browser before the
// pipeline stops; without them the browser learns of the end only when its
// connection times out.
constexpr std::chrono::milliseconds kChannelResetGrace{250};
// Messages a channel holds before its session has registered a handler or
// while the handler is busy; beyond that the stack's delivery thread waits,
// which holds the browser back instead of buffering without bound.
constexpr std::size_t kStagedMessages = 8;
constexpr std::size_t kKeyframeSignalQueue = 8;
constexpr char kForceKeyUnit[] = "GstForceKeyUnit";
// Unsent video the track may hold (about two seconds at a high bit rate)
// before the writer waits, and how often a waiting writer looks again.
constexpr std::uint64_t kMaxQueuedVideoBytes = 2 * 1024 * 1024;
constexpr std::chrono::milliseconds kQueueDrainPoll{5};

void ensure_gst() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

base::TextError stack_error(std::string text) {
  return base::TextError(std::move(text));
}

PeerState to_peer_state(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PeerState::fresh;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PeerState::connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PeerState::connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PeerState::disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PeerState::failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return PeerState::closed;
  }
  return PeerState::unspecified;
}

// The fingerprint of a PEM certificate that GStreamer hands over; nothing
// when there is none.
std::optional<Fingerprint> pem_fingerprint(const char* pem) {
  if (pem == nullptr) return std::nullopt;
  return crypto::pem_certificate_sha256(pem);
}

// ICE asks the LAN's router for UPnP port mappings by default and holds the
// end of gathering, and with it the non-trickle answer, for up to 200 ms
// while it waits for the router. The host never opens ports on the router:
// it reaches the browser through its own candidates, STUN and TURN.
void without_port_mapping(GObject* ice_agent) {
  GObject* nice = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice_agent), "agent") == nullptr) return;
  g_object_get(ice_agent, "agent", &nice, nullptr);
  if (nice == nullptr) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(nice), "upnp") != nullptr) {
    g_object_set(nice, "upnp", FALSE, nullptr);
  }
  g_object_unref(nice);
}

// The text of a promise's reply error, if it carries one.
std::optional<std::string> reply_error(GstPromise* promise) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    return "WebRTC operation interrupted";
  }
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply == nullptr || !gst_structure_has_field(reply, "error")) return std::nullopt;
  GError* error = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
  std::string text = error != nullptr ? error->message : "WebRTC operation failed";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Runs one webrtcbin operation that replies through a promise and waits for
// the reply on the executor. The promise is returned with its reference.
asio::awaitable<std::expected<GstPromise*, base::TextError>> run_promise(
    const std::function<void(GstPromise*)>& emit) {
  auto [tx, rx] = runtime::make_queue<bool>(1);
  auto* sender = new runtime::QueueSender<bool>(std::move(tx));
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise*, gpointer data) {
        (void)static_cast<runtime::QueueSender<bool>*>(data)->try_send(true);
      },
      sender, [](gpointer data) { delete static_cast<runtime::QueueSender<bool>*>(data); });
  emit(promise);
  auto outcome = co_await runtime::select(rx.recv(), runtime::sleep_branch(kOperationLimit));
  if (std::holds_alternative<runtime::Elapsed>(outcome)) {
    gst_promise_interrupt(promise);
    gst_promise_unref(promise);
    co_return std::unexpected(stack_error("WebRTC operation timed out"));
  }
  if (auto error = reply_error(promise)) {
    gst_promise_unref(promise);
    co_return std::unexpected(stack_error(*error));
  }
  co_return promise;
}

// The stack hands a text message to its handler as a C string, cut at the
// first zero byte. The tap reads every text message whole where the SCTP
// decoder hands it to its channel, so the channel can take the whole message
// in place of the cut one. Filled on the decoder's thread, read on the
// channel's; per SCTP stream both see the messages in the same order.
class TextTap {
 public:
  // WebRTC's payload identifiers of a text message and of a fragment of one.
  static constexpr guint32 kTextPpid = 51;
  static constexpr guint32 kTextPartialPpid = 54;
  // Texts kept per stream for a channel that never takes them (closed).
  static constexpr std::size_t kMaxPendingTexts = 64;

  // Watches every SCTP decoder that comes into `pipeline`.
  void attach(GstElement* pipeline, const std::shared_ptr<TextTap>& self) {
    g_signal_connect_data(
        pipeline, "deep-element-added",
        G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer data) {
          GstElementFactory* factory = gst_element_get_factory(element);
          if (factory == nullptr ||
              std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory))) !=
                  "sctpdec") {
            return;
          }
          auto tap = static_cast<std::weak_ptr<TextTap>*>(data)->lock();
          if (!tap) return;
          g_signal_connect_data(
              element, "pad-added",
              G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer data) {
                if (auto tap = static_cast<std::weak_ptr<TextTap>*>(data)->lock()) {
                  tap->watch_pad(pad, tap);
                }
              }),
              new std::weak_ptr<TextTap>(tap),
              [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<TextTap>*>(data); },
              GConnectFlags(0));
        }),
        new std::weak_ptr<TextTap>(self),
        [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<TextTap>*>(data); },
        GConnectFlags(0));
  }

  // The whole text of the message the stack cut to `cut` on stream `stream`:
  // the oldest text recorded there, if it starts with `cut`; else `cut`.
  std::string whole(int stream, std::string_view cut) {
    std::lock_guard lock(mutex_);
    auto it = texts_.find(stream);
    if (it == texts_.end() || it->second.empty()) return std::string(cut);
    std::string text = std::move(it->second.front());
    it->second.pop_front();
    if (!text.starts_with(cut) || (text.size() > cut.size() && text[cut.size()] != '\0')) {
      return std::string(cut);
    }
    return text;
  }

 private:
  void watch_pad(GstPad* pad, const std::shared_ptr<TextTap>& self) {
    // The decoder names its pads after their stream: "src_{stream}".
    gchar* name = gst_pad_get_name(pad);
    const std::string pad_name = name != nullptr ? name : "";
    g_free(name);
    constexpr std::string_view kPrefix = "src_";
    if (!pad_name.starts_with(kPrefix)) return;
    int stream = 0;
    try {
      stream = std::stoi(pad_name.substr(kPrefix.size()));
    } catch (const std::exception&) {
      return;
    }
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad* pad, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
          auto* entry = static_cast<Entry*>(data);
          auto tap = entry->tap.lock();
          GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
          if (!tap || buffer == nullptr) return GST_PAD_PROBE_OK;
          const GstSctpReceiveMeta* meta = gst_sctp_buffer_get_receive_meta(buffer);
          if (meta == nullptr || (meta->ppid != kTextPpid && meta->ppid != kTextPartialPpid)) {
            return GST_PAD_PROBE_OK;
          }
          GstMapInfo map = GST_MAP_INFO_INIT;
          if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
          tap->record(entry->stream,
                      std::string(reinterpret_cast<const char*>(map.data), map.size));
          gst_buffer_unmap(buffer, &map);
          (void)pad;
          return GST_PAD_PROBE_OK;
        },
        new Entry{self, stream}, [](gpointer data) { delete static_cast<Entry*>(data); });
  }

  void record(int stream, std::string text) {
    std::lock_guard lock(mutex_);
    auto& pending = texts_[stream];
    if (pending.size() >= kMaxPendingTexts) pending.pop_front();
    pending.push_back(std::move(text));
  }

  struct Entry {
    std::weak_ptr<TextTap> tap;
    int stream;
  };

  std::mutex mutex_;
  std::map<int, std::deque<std::string>> texts_;
};

// A data channel of webrtcbin. Messages are staged in arrival order and
// handed to the session's handler one at a time on the executor.
class GstDataChannel final : public DataChannel,
                             public std::enable_shared_from_this<GstDataChannel> {
 public:
  GstDataChannel(asio::any_io_executor executor, GstWebRTCDataChannel* channel,
                 std::shared_ptr<TextTap> texts)
      : executor_(std::move(executor)), channel_(channel), texts_(std::move(texts)) {
    g_object_ref(channel_);
  }
  ~GstDataChannel() override {
    shutdown();
    for (const gulong id : signal_ids_)
      g_signal_handler_disconnect(channel_, id);
    g_object_unref(channel_);
  }

  // Connects the stack's signals; called once, right after construction.
  void attach() {
    const auto connect = [&](const char* signal, GCallback callback) {
      signal_ids_.push_back(g_signal_connect_data(
          channel_, signal, callback, new std::weak_ptr<GstDataChannel>(weak_from_this()),
          [](gpointer data, GClosure*) {
            delete static_cast<std::weak_ptr<GstDataChannel>*>(data);
          },
          GConnectFlags(0)));
    };
    connect("on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer data) {
              if (auto self = lock(data)) self->post([self] { self->handle_open(); });
            }));
    connect("on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer data) {
              if (auto self = lock(data)) self->handle_close_signal();
            }));
    connect("on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
              gsize size = 0;
              const auto* raw = static_cast<const std::uint8_t*>(
                  bytes != nullptr ? g_bytes_get_data(bytes, &size) : nullptr);
              if (auto self = lock(data)) self->stage(base::Bytes(raw, raw + size));
            }));
    connect("on-message-string",
            G_CALLBACK(+[](GstWebRTCDataChannel* raw, const gchar* text, gpointer data) {
              auto self = lock(data);
              if (!self) return;
              const std::string_view cut = text != nullptr ? text : "";
              // An empty text message comes as null and was never recorded.
              std::string whole(cut);
              if (text != nullptr) {
                gint stream = -1;
                g_object_get(raw, "id", &stream, nullptr);
                whole = self->texts_->whole(stream, cut);
              }
              self->stage(base::to_bytes(base::as_bytes(std::string_view(whole))));
            }));
  }

  std::string label() const override {
    gchar* label = nullptr;
    g_object_get(channel_, "label", &label, nullptr);
    std::string out = label != nullptr ? label : "";
    g_free(label);
    return out;
  }

  void set_handlers(CloseHandler on_close, MessageHandler on_message,
                    OpenHandler on_open) override {
    bool open_now = false;
    bool closed_already = false;
    {
      std::lock_guard lock(mutex_);
      on_close_ = std::move(on_close);
      on_message_ = std::move(on_message);
      on_open_ = std::move(on_open);
      open_now = ready_state() == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
      closed_already = close_seen_;
    }
    if (closed_already) post([self = shared_from_this()] { self->run_close_handler(); });
    if (open_now) post([self = shared_from_this()] { self->handle_open(); });
    drain();
  }

  std::expected<void, base::TextError> send(base::ByteView message) override {
    if (ready_state() != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
      return std::unexpected(stack_error("data channel is not open"));
    }
    GBytes* bytes = g_bytes_new(message.data(), message.size());
    GError* error = nullptr;
    sent_.store(true);
    const gboolean ok = gst_webrtc_data_channel_send_data_full(channel_, bytes, &error);
    g_bytes_unref(bytes);
    if (!ok) {
      std::string text = error != nullptr ? error->message : "data channel send failed";
      if (error != nullptr) g_error_free(error);
      return std::unexpected(stack_error(std::move(text)));
    }
    return {};
  }

  asio::awaitable<void> close() override {
    co_await close_by(runtime::now() + kChannelFlushLimit + kChannelCloseLimit);
  }

  // Closes the channel, waiting for its last messages and its close at most
  // until `deadline` (shared by all channels of a closing peer).
  asio::awaitable<void> close_by(std::chrono::steady_clock::time_point deadline) {
    auto closed = closed_tx_.subscribe();
    const bool already = ready_state() == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED || closed_seen();
    if (!already) {
      co_await flush(std::min(deadline, runtime::now() + kChannelFlushLimit));
      gst_webrtc_data_channel_close(channel_);
      co_await runtime::select(closed.changed(), runtime::deadline_branch(deadline));
    }
    shutdown();
  }

  // Releases a delivery thread waiting for room and refuses further messages;
  // called when the peer connection closes.
  void shutdown() {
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

 private:
  static std::shared_ptr<GstDataChannel> lock(gpointer data) {
    return static_cast<std::weak_ptr<GstDataChannel>*>(data)->lock();
  }

  template <class F>
  void post(F&& work) {
    asio::post(executor_, std::forward<F>(work));
  }

  std::uint64_t buffered_amount() const {
    guint64 amount = 0;
    g_object_get(channel_, "buffered-amount", &amount, nullptr);
    return amount;
  }

  // Gives messages already sent the time to reach the SCTP stream, so that
  // the last word before a close (a refused authentication) is not lost.
  // A channel the host never sent on has nothing to wait for.
  asio::awaitable<void> flush(std::chrono::steady_clock::time_point deadline) {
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

  GstWebRTCDataChannelState ready_state() const {
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel_, "ready-state", &state, nullptr);
    return state;
  }

  bool closed_seen() {
    std::lock_guard lock(mutex_);
    return close_seen_;
  }

  // On a stack thread: waits while the stage is full, so that a session that
  // does not read holds the browser back.
  void stage(base::Bytes message) {
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [&] { return shut_ || staged_.size() < kStagedMessages; });
      if (shut_) return;
      staged_.push_back(std::move(message));
    }
    post([self = shared_from_this()] { self->drain(); });
  }

  // On the executor: starts the delivery of staged messages unless it runs.
  void drain() {
    {
      std::lock_guard lock(mutex_);
      if (draining_ || !on_message_ || staged_.empty() || shut_) return;
      draining_ = true;
    }
    asio::co_spawn(executor_, deliver(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> deliver(std::shared_ptr<GstDataChannel> self) {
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

  void handle_open() {
    OpenHandler handler;
    {
      std::lock_guard lock(mutex_);
      if (opened_ || !on_open_) return;
      opened_ = true;
      handler = std::move(on_open_);
      on_open_ = nullptr;
    }
    asio::co_spawn(executor_, handler(), asio::detached);
  }

  void handle_close_signal() {
    {
      std::lock_guard lock(mutex_);
      close_seen_ = true;
    }
    closed_tx_.send(true);
    post([self = shared_from_this()] { self->run_close_handler(); });
  }

  void run_close_handler() {
    CloseHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = on_close_;
    }
    if (handler) handler();
  }

  asio::any_io_executor executor_;
  GstWebRTCDataChannel* channel_;
  std::shared_ptr<TextTap> texts_;
  std::vector<gulong> signal_ids_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<base::Bytes> staged_;
  bool draining_ = false;
  bool shut_ = false;
  bool opened_ = false;
  bool close_seen_ = false;
  std::atomic<bool> sent_{false};
  CloseHandler on_close_;
  MessageHandler on_message_;
  OpenHandler on_open_;
  runtime::WatchSender<bool> closed_tx_ = runtime::make_watch(false).first;
};

}  // namespace

struct WebPeer::Core : std::enable_shared_from_this<Core> {
  explicit Core(asio::any_io_executor ex) : executor(std::move(ex)) {}
  ~Core() {
    stop_pipeline();
    if (pipeline != nullptr) gst_object_unref(pipeline);
  }

  asio::any_io_executor executor;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstElement* appsrc = nullptr;
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  std::shared_ptr<TextTap> texts = std::make_shared<TextTap>();
  std::shared_ptr<PeerLiveness> liveness;

  std::mutex mutex;
  PeerState state = PeerState::fresh;
  StateHandler state_handler;
  ChannelHandler channel_handler;
  std::optional<Fingerprint> expected_peer;
  enum class Trust { unknown, verified, rejected } trust = Trust::unknown;
  std::vector<std::shared_ptr<GstDataChannel>> held_channels;
  // The stack owns the channels; their wrappers live as long as the peer.
  std::vector<std::shared_ptr<GstDataChannel>> channels;
  std::optional<runtime::QueueSender<KeyframeSignal>> keyframe_tx;
  std::optional<runtime::QueueReceiver<KeyframeSignal>> keyframe_rx;
  std::optional<runtime::QueueSender<bool>> gathered_tx;
  bool vanished = false;
  bool stopped = false;
  std::optional<GstClockTime> next_pts;
  std::chrono::milliseconds gathering_limit = kIceGatheringLimit;
  // The lossy-network stand-in of tests (WebPeerOptions).
  std::uint32_t drop_every_nth = 0;
  std::atomic<int> video_payload_type{-1};
  std::atomic<std::uint64_t> video_packets{0};

  static std::shared_ptr<Core> lock(gpointer data) {
    return static_cast<std::weak_ptr<Core>*>(data)->lock();
  }

  gulong connect(gpointer instance, const char* signal, GCallback callback) {
    return g_signal_connect_data(
        instance, signal, callback, new std::weak_ptr<Core>(weak_from_this()),
        [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Core>*>(data); },
        GConnectFlags(0));
  }

  void stop_pipeline() {
    std::vector<std::shared_ptr<GstDataChannel>> known;
    {
      std::lock_guard guard(mutex);
      if (stopped) return;
      stopped = true;
      keyframe_tx.reset();
      gathered_tx.reset();
      held_channels.clear();
      known.swap(channels);
    }
    for (const auto& channel : known)
      channel->shutdown();
    if (pipeline != nullptr) gst_element_set_state(pipeline, GST_STATE_NULL);
  }

  // On the executor: a state the stack reported. Connected counts only once
  // the browser's certificate matches the offer's fingerprint.
  void handle_state(PeerState reported) {
    std::vector<std::shared_ptr<GstDataChannel>> announce;
    ChannelHandler channel_sink;
    PeerState published = reported;
    bool verified_now = false;
    {
      std::lock_guard guard(mutex);
      if (stopped) return;
      if (reported == PeerState::connected && trust == Trust::unknown) {
        trust = peer_certificate_matches() ? Trust::verified : Trust::rejected;
        if (trust == Trust::verified) {
          announce.swap(held_channels);
          watch_dtls_end();
          verified_now = true;
        }
      }
      if (trust == Trust::rejected || vanished) published = PeerState::failed;
      if (published != state) {
        state = published;
        // Under the lock that on_state takes too, so that a handler registered
        // at any moment sees every state after the current one, in order.
        if (state_handler) state_handler(published);
        channel_sink = channel_handler;
      }
    }
    if (verified_now) watch_silence();
    if (channel_sink) {
      for (auto& channel : announce)
        channel_sink(std::move(channel));
    }
  }

  // The one DTLS transport (bundled) of the video track and the channels; a
  // new reference, or null before the descriptions are applied.
  GstWebRTCDTLSTransport* dtls_transport() const {
    if (transceiver == nullptr) return nullptr;
    GstWebRTCRTPSender* sender = nullptr;
    g_object_get(transceiver, "sender", &sender, nullptr);
    if (sender == nullptr) return nullptr;
    GstWebRTCDTLSTransport* transport = nullptr;
    g_object_get(sender, "transport", &transport, nullptr);
    gst_object_unref(sender);
    return transport;
  }

  // A closed browser tab ends only its DTLS session (close_notify): the
  // stack's connection state stays connected and its channels open, so the
  // end of DTLS is the peer's end.
  void watch_dtls_end() {
    GstWebRTCDTLSTransport* transport = dtls_transport();
    if (transport == nullptr) return;
    connect(transport, "notify::state",
            G_CALLBACK(+[](GstWebRTCDTLSTransport* element, GParamSpec*, gpointer data) {
              GstWebRTCDTLSTransportState raw = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
              g_object_get(element, "state", &raw, nullptr);
              if (raw != GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED &&
                  raw != GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED) {
                return;
              }
              const PeerState ended = raw == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED
                                          ? PeerState::closed
                                          : PeerState::failed;
              if (auto core = lock(data)) {
                asio::post(core->executor, [core, ended] { core->handle_state(ended); });
              }
            }));
    gst_object_unref(transport);
  }

  // A vanished browser ends neither its DTLS session nor, as the stack sees
  // it, its ICE connection: the peer counts as failed once nothing has come
  // in from it for the silence limit. On the executor, once connected; the
  // stack's bins are searched outside the mutex.
  void watch_silence() {
    // Without a count of what comes in, silence would be all there is to see.
    if (!count_incoming_packets(webrtc, liveness)) return;
    liveness->start(runtime::now());
    asio::co_spawn(executor, end_on_silence(weak_from_this(), liveness), asio::detached);
  }

  // On the executor until the peer stops or falls silent; holds the peer
  // only while it reports the silence.
  static asio::awaitable<void> end_on_silence(std::weak_ptr<Core> weak,
                                              std::shared_ptr<PeerLiveness> liveness) {
    const auto over = [weak] {
      auto core = weak.lock();
      if (!core) return true;
      std::lock_guard guard(core->mutex);
      return core->stopped;
    };
    if (!co_await until_silent(std::move(liveness), over)) co_return;
    if (auto core = weak.lock()) core->vanish();
  }

  void vanish() {
    {
      std::lock_guard guard(mutex);
      if (stopped) return;
      vanished = true;
    }
    handle_state(PeerState::failed);
  }

  bool peer_certificate_matches() {
    if (!expected_peer) return false;
    GstWebRTCDTLSTransport* transport = dtls_transport();
    if (transport == nullptr) return false;
    gchar* pem = nullptr;
    g_object_get(transport, "remote-certificate", &pem, nullptr);
    gst_object_unref(transport);
    const auto seen = pem_fingerprint(pem);
    g_free(pem);
    return seen && *seen == *expected_peer;
  }

  // On the stack's thread, as soon as the channel exists: from here on a
  // stop releases any delivery of it that waits for room.
  void adopt(const std::shared_ptr<GstDataChannel>& channel) {
    {
      std::lock_guard guard(mutex);
      if (!stopped) {
        channels.push_back(channel);
        return;
      }
    }
    channel->shutdown();
  }

  // On the executor: a channel the browser opened. It is announced to the
  // session only after the browser's certificate has been checked.
  void handle_channel(std::shared_ptr<GstDataChannel> channel) {
    ChannelHandler sink;
    {
      std::lock_guard guard(mutex);
      if (stopped) return;
      if (trust != Trust::verified) {
        held_channels.push_back(std::move(channel));
        return;
      }
      sink = channel_handler;
    }
    if (sink) sink(std::move(channel));
  }

  void attach_signals() {
    connect(webrtc, "notify::connection-state",
            G_CALLBACK(+[](GstElement* element, GParamSpec*, gpointer data) {
              GstWebRTCPeerConnectionState raw = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
              g_object_get(element, "connection-state", &raw, nullptr);
              if (auto core = lock(data)) {
                asio::post(core->executor, [core, raw] { core->handle_state(to_peer_state(raw)); });
              }
            }));
    connect(webrtc, "notify::ice-gathering-state",
            G_CALLBACK(+[](GstElement* element, GParamSpec*, gpointer data) {
              GstWebRTCICEGatheringState raw = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
              g_object_get(element, "ice-gathering-state", &raw, nullptr);
              if (raw != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
              if (auto core = lock(data)) {
                std::lock_guard guard(core->mutex);
                if (core->gathered_tx) (void)core->gathered_tx->try_send(true);
              }
            }));
    connect(webrtc, "on-data-channel",
            G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* raw, gpointer data) {
              auto core = lock(data);
              if (!core) return;
              auto channel = std::make_shared<GstDataChannel>(core->executor, raw, core->texts);
              channel->attach();
              core->adopt(channel);
              asio::post(core->executor, [core, channel] { core->handle_channel(channel); });
            }));
  }

  // Tests only: drops every n-th video packet where the RTP session hands it
  // to the transport, past the retransmission store.
  void drop_video_packets() {
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
    if (rtpbin == nullptr) return;
    connect(rtpbin, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer data) {
              gchar* name = gst_pad_get_name(pad);
              const bool sending =
                  name != nullptr && std::string_view(name).starts_with("send_rtp_src_");
              g_free(name);
              if (!sending) return;
              gst_pad_add_probe(
                  pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                  [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
                    auto core = lock(data);
                    if (!core) return GST_PAD_PROBE_OK;
                    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
                      return core->lose(GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_DROP
                                                                         : GST_PAD_PROBE_OK;
                    }
                    GstBufferList* list =
                        gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
                    info->data = list;
                    gst_buffer_list_foreach(
                        list,
                        [](GstBuffer** buffer, guint, gpointer data) -> gboolean {
                          if (static_cast<Core*>(data)->lose(*buffer)) gst_clear_buffer(buffer);
                          return TRUE;
                        },
                        core.get());
                    return GST_PAD_PROBE_OK;
                  },
                  new std::weak_ptr<Core>(*static_cast<std::weak_ptr<Core>*>(data)),
                  [](gpointer data) { delete static_cast<std::weak_ptr<Core>*>(data); });
            }));
    gst_object_unref(rtpbin);
  }

  // Whether this outgoing packet is one the lossy stand-in drops: every n-th
  // packet of the video payload type (never a retransmission).
  bool lose(GstBuffer* buffer) {
    constexpr gsize kPayloadTypeByte = 1;
    constexpr guint8 kPayloadTypeMask = 0x7f;
    guint8 header[kPayloadTypeByte + 1] = {};
    if (gst_buffer_extract(buffer, 0, header, sizeof header) != sizeof header) return false;
    if ((header[kPayloadTypeByte] & kPayloadTypeMask) != video_payload_type.load()) return false;
    return ++video_packets % drop_every_nth == 0;
  }

  std::expected<void, base::TextError> add_track(const OfferVideo& video) {
    video_payload_type.store(video.payload_type);
    const std::uint32_t ssrc = static_cast<std::uint32_t>(base::random_u64());
    appsrc = gst_element_factory_make("appsrc", nullptr);
    GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    if (appsrc == nullptr || pay == nullptr || filter == nullptr) {
      for (GstElement* e : {appsrc, pay, filter}) {
        if (e != nullptr) gst_object_unref(e);
      }
      appsrc = nullptr;
      return std::unexpected(stack_error("GStreamer elements for the video track are missing"));
    }
    GstCaps* h264 = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
    g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "caps",
                 h264, nullptr);
    gst_caps_unref(h264);
    g_object_set(pay, "config-interval", -1, "pt", video.payload_type, "ssrc", ssrc, nullptr);
    gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
    // The payloader's output carries the agent stream's own profile and
    // level, which the pipeline must not refuse: neither the filter nor the
    // transceiver's preferences name a profile. The answer's format line is
    // written by finish_answer; the preferences pin the payload type, the
    // SSRC and the feedback.
    GstCaps* rtp =
        gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                            G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, kClockRate, "payload",
                            G_TYPE_INT, video.payload_type, "ssrc", G_TYPE_UINT, ssrc, nullptr);
    // Retransmission (NACK answered over the offer's RTX entry) only where
    // the browser offered RTX for this payload type; without it a lost
    // packet costs a keyframe request instead.
    const gboolean retransmit = video.rtx_payload_type.has_value() ? TRUE : FALSE;
    GstCaps* preferences = gst_caps_copy(rtp);
    gst_caps_set_simple(preferences, "packetization-mode", G_TYPE_STRING, "1", "rtcp-fb-nack-pli",
                        G_TYPE_BOOLEAN, TRUE, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, nullptr);
    if (retransmit) gst_caps_set_simple(preferences, "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE, nullptr);
    g_object_set(filter, "caps", rtp, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), appsrc, pay, filter, nullptr);
    if (!gst_element_link_many(appsrc, pay, filter, nullptr)) {
      gst_caps_unref(rtp);
      gst_caps_unref(preferences);
      return std::unexpected(stack_error("cannot link the video track"));
    }

    GstPadTemplate* templ = gst_element_get_pad_template(webrtc, "sink_%u");
    const std::string pad_name = "sink_" + std::to_string(video.mline_index);
    GstPad* sink = gst_element_request_pad(webrtc, templ, pad_name.c_str(), nullptr);
    if (sink == nullptr) {
      gst_caps_unref(rtp);
      gst_caps_unref(preferences);
      return std::unexpected(stack_error("cannot add the video track"));
    }
    g_object_set(sink, "msid", std::string(kStreamId).c_str(), nullptr);
    g_object_get(sink, "transceiver", &transceiver, nullptr);
    if (transceiver != nullptr) {
      g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                   "codec-preferences", preferences, "do-nack", retransmit, nullptr);
      // The peer holds its own reference through the pipeline.
      gst_object_unref(transceiver);
    }
    gst_caps_unref(rtp);
    gst_caps_unref(preferences);
    GstPad* src = gst_element_get_static_pad(filter, "src");
    const GstPadLinkReturn linked = gst_pad_link(src, sink);
    gst_object_unref(src);
    gst_object_unref(sink);
    if (linked != GST_PAD_LINK_OK || transceiver == nullptr) {
      return std::unexpected(stack_error("cannot add the video track"));
    }

    GstPad* out = gst_element_get_static_pad(appsrc, "src");
    gst_pad_add_probe(
        out, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
          GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
          const GstStructure* s = event != nullptr ? gst_event_get_structure(event) : nullptr;
          if (s != nullptr && gst_structure_has_name(s, kForceKeyUnit)) {
            if (auto core = lock(data)) {
              std::lock_guard guard(core->mutex);
              if (core->keyframe_tx) (void)core->keyframe_tx->try_send(KeyframeSignal{});
            }
          }
          return GST_PAD_PROBE_OK;
        },
        new std::weak_ptr<Core>(weak_from_this()),
        [](gpointer data) { delete static_cast<std::weak_ptr<Core>*>(data); });
    gst_object_unref(out);
    for (GstElement* e : {appsrc, pay, filter})
      gst_element_sync_state_with_parent(e);
    return {};
  }
};

std::expected<std::shared_ptr<WebPeer>, base::TextError> WebPeer::create(
    asio::any_io_executor executor, const WebPeerOptions& options) {
  ensure_gst();
  auto ice = stack_ice_servers(options.ice_servers);
  if (!ice) return std::unexpected(ice.error());
  auto core = std::make_shared<Core>(std::move(executor));
  core->gathering_limit = options.gathering_limit;
  core->liveness = std::make_shared<PeerLiveness>(options.silence_limit);
  core->drop_every_nth = options.drop_every_nth_video_packet;
  core->pipeline = gst_pipeline_new(nullptr);
  core->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (core->pipeline == nullptr || core->webrtc == nullptr) {
    if (core->webrtc != nullptr) gst_object_unref(core->webrtc);
    return std::unexpected(stack_error("GStreamer webrtcbin is not available"));
  }
  // Owned by the pipeline from here on, so that every failure below frees it.
  gst_bin_add(GST_BIN(core->pipeline), core->webrtc);
  gst_util_set_object_arg(G_OBJECT(core->webrtc), "bundle-policy", "max-bundle");
  if (ice->stun) g_object_set(core->webrtc, "stun-server", ice->stun->c_str(), nullptr);
  for (const std::string& turn : ice->turn) {
    gboolean added = FALSE;
    g_signal_emit_by_name(core->webrtc, "add-turn-server", turn.c_str(), &added);
    if (!added) return std::unexpected(stack_error("the WebRTC stack refused a TURN server"));
  }
  GObject* agent = nullptr;
  g_object_get(core->webrtc, "ice-agent", &agent, nullptr);
  if (agent != nullptr) {
    for (const std::string& address : options.local_addresses) {
      gboolean added = FALSE;
      g_signal_emit_by_name(agent, "add-local-ip-address", address.c_str(), &added);
    }
    without_port_mapping(agent);
    g_object_unref(agent);
  }
  // Nobody reads the pipeline's bus; without this its messages would pile up
  // for the whole session. Failures reach the session as refused writes and
  // connection states instead. A handler that drops a message owns it: each
  // message holds its element, and one left behind keeps the whole pipeline
  // (its ICE agent's thread and sockets) alive after the session.
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(core->pipeline));
  gst_bus_set_sync_handler(
      bus,
      [](GstBus*, GstMessage* message, gpointer) {
        gst_message_unref(message);
        return GST_BUS_DROP;
      },
      nullptr, nullptr);
  gst_object_unref(bus);
  auto [ktx, krx] = runtime::make_queue<KeyframeSignal>(kKeyframeSignalQueue);
  core->keyframe_tx.emplace(std::move(ktx));
  core->keyframe_rx.emplace(std::move(krx));
  core->attach_signals();
  if (core->drop_every_nth > 0) core->drop_video_packets();
  core->texts->attach(core->pipeline, core->texts);
  if (gst_element_set_state(core->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return std::unexpected(stack_error("cannot start the WebRTC pipeline"));
  }
  return std::shared_ptr<WebPeer>(new WebPeer(std::move(core)));
}

WebPeer::~WebPeer() {
  core_->stop_pipeline();
}

void WebPeer::on_data_channel(ChannelHandler handler) {
  std::lock_guard guard(core_->mutex);
  core_->channel_handler = std::move(handler);
}

void WebPeer::on_state(StateHandler handler) {
  std::lock_guard guard(core_->mutex);
  core_->state_handler = std::move(handler);
  if (core_->state_handler) core_->state_handler(core_->state);
}

PeerState WebPeer::state() const {
  std::lock_guard guard(core_->mutex);
  return core_->state;
}

asio::awaitable<std::expected<WebAnswer, base::TextError>> WebPeer::answer(
    std::string offer, Fingerprint offer_fingerprint) {
  using Failure = std::unexpected<base::TextError>;
  auto video = find_offer_h264(offer);
  if (!video) co_return Failure(stack_error(video.error().message()));
  {
    std::lock_guard guard(core_->mutex);
    core_->expected_peer = offer_fingerprint;
  }
  if (auto added = core_->add_track(*video); !added) co_return Failure(added.error());

  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(offer.c_str(), &sdp) != GST_SDP_OK) {
    if (sdp != nullptr) gst_sdp_message_free(sdp);
    co_return Failure(stack_error("cannot parse the SDP offer"));
  }
  GstWebRTCSessionDescription* remote =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
  GstElement* webrtc = core_->webrtc;
  auto applied = co_await run_promise([&](GstPromise* promise) {
    g_signal_emit_by_name(webrtc, "set-remote-description", remote, promise);
  });
  gst_webrtc_session_description_free(remote);
  if (!applied) co_return Failure(applied.error());
  gst_promise_unref(*applied);

  auto created = co_await run_promise([&](GstPromise* promise) {
    g_signal_emit_by_name(webrtc, "create-answer", nullptr, promise);
  });
  if (!created) co_return Failure(created.error());
  GstWebRTCSessionDescription* local = nullptr;
  gst_structure_get(gst_promise_get_reply(*created), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                    &local, nullptr);
  gst_promise_unref(*created);
  if (local == nullptr) co_return Failure(stack_error("missing SDP answer"));

  auto [gathered_tx, gathered_rx] = runtime::make_queue<bool>(1);
  {
    std::lock_guard guard(core_->mutex);
    core_->gathered_tx.emplace(std::move(gathered_tx));
  }
  auto set_local = co_await run_promise([&](GstPromise* promise) {
    g_signal_emit_by_name(webrtc, "set-local-description", local, promise);
  });
  gst_webrtc_session_description_free(local);
  if (!set_local) co_return Failure(set_local.error());
  gst_promise_unref(*set_local);

  GstWebRTCICEGatheringState gathering = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &gathering, nullptr);
  if (gathering != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
    co_await runtime::select(gathered_rx.recv(), runtime::sleep_branch(core_->gathering_limit));
  }
  {
    std::lock_guard guard(core_->mutex);
    core_->gathered_tx.reset();
  }

  GstWebRTCSessionDescription* described = nullptr;
  g_object_get(webrtc, "local-description", &described, nullptr);
  if (described == nullptr) co_return Failure(stack_error("missing SDP answer"));
  gchar* text = gst_sdp_message_as_text(described->sdp);
  gst_webrtc_session_description_free(described);
  std::string answer_text = text != nullptr ? text : "";
  g_free(text);
  auto fingerprint = sdp_fingerprint(answer_text);
  if (!fingerprint) co_return Failure(stack_error(fingerprint.error().message()));
  co_return WebAnswer{finish_answer(answer_text, *video, kStreamId, kTrackId), *fingerprint};
}

runtime::QueueReceiver<KeyframeSignal> WebPeer::take_keyframe_requests() {
  std::lock_guard guard(core_->mutex);
  if (core_->keyframe_rx) {
    auto rx = std::move(*core_->keyframe_rx);
    core_->keyframe_rx.reset();
    return rx;
  }
  // Taken before: a closed queue.
  auto [tx, rx] = runtime::make_queue<KeyframeSignal>(1);
  return std::move(rx);
}

asio::awaitable<std::expected<void, base::TextError>> WebPeer::write_sample(
    base::Bytes data, std::uint64_t duration_us) {
  // The stack queues whatever it is given; a browser that cannot keep up must
  // hold up the writer instead, so that the hub drops video until a keyframe.
  for (;;) {
    {
      std::lock_guard guard(core_->mutex);
      if (core_->stopped || core_->appsrc == nullptr) {
        co_return std::unexpected(stack_error("the video track is closed"));
      }
      if (gst_app_src_get_current_level_bytes(GST_APP_SRC(core_->appsrc)) < kMaxQueuedVideoBytes) {
        break;
      }
    }
    auto pause = runtime::sleep_branch(kQueueDrainPoll);
    co_await runtime::wait(std::move(pause));
  }
  GstClockTime pts = 0;
  {
    std::lock_guard guard(core_->mutex);
    if (core_->stopped || core_->appsrc == nullptr) {
      co_return std::unexpected(stack_error("the video track is closed"));
    }
    if (!core_->next_pts) {
      GstClock* clock = gst_element_get_clock(core_->pipeline);
      GstClockTime now = clock != nullptr ? gst_clock_get_time(clock) : 0;
      if (clock != nullptr) gst_object_unref(clock);
      const GstClockTime base_time = gst_element_get_base_time(core_->pipeline);
      core_->next_pts = now > base_time ? now - base_time : 0;
    }
    pts = *core_->next_pts;
    *core_->next_pts += duration_us * kNanosPerMicro;
  }
  auto* holder = new base::Bytes(std::move(data));
  GstBuffer* buffer = gst_buffer_new_wrapped_full(
      GST_MEMORY_FLAG_READONLY, holder->data(), holder->size(), 0, holder->size(), holder,
      [](gpointer p) { delete static_cast<base::Bytes*>(p); });
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DTS(buffer) = pts;
  GST_BUFFER_DURATION(buffer) = duration_us * kNanosPerMicro;
  const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(core_->appsrc), buffer);
  if (flow != GST_FLOW_OK) {
    co_return std::unexpected(
        stack_error(std::string("video sample refused: ") + gst_flow_get_name(flow)));
  }
  co_return std::expected<void, base::TextError>{};
}

asio::awaitable<void> WebPeer::close() {
  // Closing the channels first tells the browser at once; stopping the
  // pipeline alone would leave it to notice the silence much later.
  std::vector<std::shared_ptr<GstDataChannel>> open;
  {
    std::lock_guard guard(core_->mutex);
    // A peer that has ended its DTLS session hears nothing more: its
    // channels are not waited on.
    if (core_->state != PeerState::closed && core_->state != PeerState::failed) {
      open = core_->channels;
    }
  }
  // One deadline for all of them: a browser that opened many channels does
  // not stretch the close (and hold its session slot) channel by channel.
  const auto deadline = runtime::now() + kChannelFlushLimit + kChannelCloseLimit;
  for (const auto& channel : open) {
    co_await channel->close_by(deadline);
  }
  // The stack reports a channel closed as soon as its stream reset is queued;
  // the reset still has to leave before the pipeline stops.
  if (!open.empty()) co_await runtime::sleep_for(kChannelResetGrace);
  core_->stop_pipeline();
}

}  // namespace zentra::viewer
