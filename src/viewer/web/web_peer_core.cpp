#include "viewer/web/web_peer_core.hpp"

#include <gst/app/gstappsrc.h>

#include "crypto/certificate_fingerprint.hpp"
#include "runtime/deadline.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "viewer/web/gst_promise.hpp"
#include "viewer/web/gst_weak_callback.hpp"
#include "viewer/web/webrtc_h264_track.hpp"

namespace zentra::viewer {
namespace {

constexpr std::uint64_t kNanosPerMicro = 1000;
// Time for the channels' stream resets to reach the browser before the
// pipeline stops; without them the browser learns of the end only when its
// connection times out.
constexpr std::chrono::milliseconds kChannelResetGrace{250};
constexpr std::size_t kKeyframeSignalQueue = 8;
constexpr char kForceKeyUnit[] = "GstForceKeyUnit";
// Unsent video the track may hold (about two seconds at a high bit rate)
// before the writer waits, and how often a waiting writer looks again.
constexpr std::uint64_t kMaxQueuedVideoBytes = 2 * 1024 * 1024;
constexpr std::chrono::milliseconds kQueueDrainPoll{5};
constexpr char kTrackClosed[] = "the video track is closed";

using Failure = std::unexpected<base::TextError>;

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
std::optional<Fingerprint> pem_fingerprint(const gst::TextRef& pem) {
  if (pem == nullptr) return std::nullopt;
  return crypto::pem_certificate_sha256(pem.get());
}

// The pipeline's running time now, where the next sample of a fresh track
// starts.
GstClockTime running_time(GstElement* pipeline) {
  const gst::ObjectRef<GstClock> clock(gst_element_get_clock(pipeline));
  const GstClockTime now = clock != nullptr ? gst_clock_get_time(clock.get()) : 0;
  const GstClockTime base_time = gst_element_get_base_time(pipeline);
  return now > base_time ? now - base_time : 0;
}

// A buffer that holds `data` without a copy and frees it with the buffer.
GstBuffer* wrap_sample(base::Bytes data) {
  auto* holder = new base::Bytes(std::move(data));
  return gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, holder->data(), holder->size(), 0,
                                     holder->size(), holder,
                                     [](gpointer p) { delete static_cast<base::Bytes*>(p); });
}

}  // namespace

// ---------------------------------------------------------------------------
// Setup.

std::expected<std::shared_ptr<WebPeer::Core>, base::TextError> WebPeer::Core::create(
    asio::any_io_executor executor, const WebPeerOptions& options) {
  auto ice = stack_ice_servers(options.ice_servers);
  if (!ice) return Failure(ice.error());
  auto pipeline = make_webrtc_pipeline(*ice, options.local_addresses);
  if (!pipeline) return Failure(pipeline.error());
  auto core = std::make_shared<Core>(std::move(executor), std::move(*pipeline), options);
  if (auto started = core->start(); !started) return Failure(started.error());
  return core;
}

WebPeer::Core::Core(asio::any_io_executor executor, WebRtcPipeline pipeline,
                    const WebPeerOptions& options)
    : executor_(std::move(executor)),
      pipeline_(std::move(pipeline.pipeline)),
      webrtc_(pipeline.webrtc),
      liveness_(std::make_shared<PeerLiveness>(options.silence_limit)),
      gathering_limit_(options.gathering_limit),
      hook_(options.pipeline_hook ? options.pipeline_hook() : nullptr) {
  auto [tx, rx] = runtime::make_queue<KeyframeSignal>(kKeyframeSignalQueue);
  keyframe_tx_.emplace(std::move(tx));
  keyframe_rx_.emplace(std::move(rx));
}

WebPeer::Core::~Core() {
  stop_pipeline();
}

std::expected<void, base::TextError> WebPeer::Core::start() {
  gst::connect_weak<&Core::on_connection_state_notify>(webrtc_, "notify::connection-state",
                                                       weak_from_this());
  gst::connect_weak<&Core::on_gathering_state_notify>(webrtc_, "notify::ice-gathering-state",
                                                      weak_from_this());
  gst::connect_weak<&Core::on_stack_data_channel>(webrtc_, "on-data-channel", weak_from_this());
  if (hook_) hook_->pipeline_built(webrtc_);
  texts_->attach(pipeline_.get());
  if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return Failure(base::TextError("cannot start the WebRTC pipeline"));
  }
  return {};
}

void WebPeer::Core::stop_pipeline() {
  std::vector<std::shared_ptr<GstDataChannel>> known;
  {
    std::lock_guard guard(mutex_);
    if (stopped_) return;
    stopped_ = true;
    keyframe_tx_.reset();
    gathered_tx_.reset();
    held_channels_.clear();
    known.swap(channels_);
  }
  for (const auto& channel : known)
    channel->shutdown();
  gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
}

// ---------------------------------------------------------------------------
// The session's side.

void WebPeer::Core::on_data_channel(ChannelHandler handler) {
  std::lock_guard guard(mutex_);
  channel_handler_ = std::move(handler);
}

void WebPeer::Core::on_state(StateHandler handler) {
  std::lock_guard guard(mutex_);
  state_handler_ = std::move(handler);
  if (state_handler_) state_handler_(state_);
}

PeerState WebPeer::Core::state() const {
  std::lock_guard guard(mutex_);
  return state_;
}

runtime::QueueReceiver<KeyframeSignal> WebPeer::Core::take_keyframe_requests() {
  std::lock_guard guard(mutex_);
  if (keyframe_rx_) {
    auto rx = std::move(*keyframe_rx_);
    keyframe_rx_.reset();
    return rx;
  }
  // Taken before: a closed queue.
  auto [tx, rx] = runtime::make_queue<KeyframeSignal>(1);
  return std::move(rx);
}

asio::awaitable<void> WebPeer::Core::close() {
  // Closing the channels first tells the browser at once; stopping the
  // pipeline alone would leave it to notice the silence much later.
  const std::vector<std::shared_ptr<GstDataChannel>> open = channels_to_close();
  // One deadline for all of them: a browser that opened many channels does
  // not stretch the close (and hold its session slot) channel by channel.
  const auto deadline = GstDataChannel::close_deadline();
  for (const auto& channel : open) {
    co_await channel->close_by(deadline);
  }
  // The stack reports a channel closed as soon as its stream reset is queued;
  // the reset still has to leave before the pipeline stops.
  if (!open.empty()) co_await runtime::sleep_for(kChannelResetGrace);
  stop_pipeline();
}

// ---------------------------------------------------------------------------
// The answer step.

asio::awaitable<std::expected<WebAnswer, base::TextError>> WebPeer::Core::answer(
    std::string offer, Fingerprint offer_fingerprint) {
  auto video = find_offer_h264(offer);
  if (!video) co_return Failure(base::TextError(video.error().message()));
  expect_peer(offer_fingerprint);
  if (auto added = add_track(*video); !added) co_return Failure(added.error());
  if (auto applied = co_await apply_offer(offer); !applied) co_return Failure(applied.error());
  auto local = co_await create_answer();
  if (!local) co_return Failure(local.error());
  if (auto set = co_await set_local_and_gather(std::move(*local)); !set) {
    co_return Failure(set.error());
  }
  auto answer_text = local_description_text();
  if (!answer_text) co_return Failure(answer_text.error());
  auto fingerprint = sdp_fingerprint(*answer_text);
  if (!fingerprint) co_return Failure(base::TextError(fingerprint.error().message()));
  co_return WebAnswer{finish_answer(*answer_text, *video, kStreamId, kTrackId), *fingerprint};
}

// The peer's DTLS certificate must later match the offer's, or the
// connection is reported failed and never as connected.
void WebPeer::Core::expect_peer(const Fingerprint& fingerprint) {
  std::lock_guard guard(mutex_);
  expected_peer_ = fingerprint;
}

std::expected<void, base::TextError> WebPeer::Core::add_track(const OfferVideo& video) {
  if (hook_) hook_->video_track_added(video.payload_type);
  auto track = add_h264_track(pipeline_.get(), webrtc_, video);
  if (!track) return Failure(track.error());
  appsrc_ = track->appsrc();
  transceiver_ = track->transceiver;
  const gst::ObjectRef<GstPad> out(gst_element_get_static_pad(appsrc_, "src"));
  gst::add_probe_weak<&Core::on_upstream_event>(out.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
                                                weak_from_this());
  start_h264_track(*track);
  return {};
}

asio::awaitable<std::expected<void, base::TextError>> WebPeer::Core::apply_offer(
    const std::string& offer) {
  GstSDPMessage* raw = nullptr;
  const bool parsed = gst_sdp_message_new_from_text(offer.c_str(), &raw) == GST_SDP_OK;
  gst::SdpMessageRef sdp(raw);
  if (!parsed) co_return Failure(base::TextError("cannot parse the SDP offer"));
  // The description takes the message over.
  const gst::DescriptionRef remote(
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp.release()));
  auto applied = co_await gst::run_promise([&](GstPromise* promise) {
    g_signal_emit_by_name(webrtc_, "set-remote-description", remote.get(), promise);
  });
  if (!applied) co_return Failure(applied.error());
  co_return std::expected<void, base::TextError>{};
}

asio::awaitable<std::expected<gst::DescriptionRef, base::TextError>>
WebPeer::Core::create_answer() {
  auto created = co_await gst::run_promise([&](GstPromise* promise) {
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise);
  });
  if (!created) co_return Failure(created.error());
  GstWebRTCSessionDescription* local = nullptr;
  gst_structure_get(gst_promise_get_reply(created->get()), "answer",
                    GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &local, nullptr);
  if (local == nullptr) co_return Failure(base::TextError("missing SDP answer"));
  co_return gst::DescriptionRef(local);
}

// Sets the answer and waits, within the gathering limit, until ICE has
// gathered the candidates it states.
asio::awaitable<std::expected<void, base::TextError>> WebPeer::Core::set_local_and_gather(
    gst::DescriptionRef local) {
  auto [gathered_tx, gathered_rx] = runtime::make_queue<bool>(1);
  {
    std::lock_guard guard(mutex_);
    gathered_tx_.emplace(std::move(gathered_tx));
  }
  auto set_local = co_await gst::run_promise([&](GstPromise* promise) {
    g_signal_emit_by_name(webrtc_, "set-local-description", local.get(), promise);
  });
  local.reset();
  if (!set_local) co_return Failure(set_local.error());
  set_local->reset();

  const auto gathering =
      gst::property(webrtc_, "ice-gathering-state", GST_WEBRTC_ICE_GATHERING_STATE_NEW);
  if (gathering != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
    co_await runtime::select(gathered_rx.recv(), runtime::sleep_branch(gathering_limit_));
  }
  {
    std::lock_guard guard(mutex_);
    gathered_tx_.reset();
  }
  co_return std::expected<void, base::TextError>{};
}

std::expected<std::string, base::TextError> WebPeer::Core::local_description_text() const {
  const auto described = gst::owned_property<gst::DescriptionRef>(webrtc_, "local-description");
  if (described == nullptr) return Failure(base::TextError("missing SDP answer"));
  return gst::text_of(gst::TextRef(gst_sdp_message_as_text(described->sdp)));
}

// ---------------------------------------------------------------------------
// The video track.

asio::awaitable<std::expected<void, base::TextError>> WebPeer::Core::write_sample(
    base::Bytes data, std::uint64_t duration_us) {
  if (auto room = co_await wait_for_room(); !room) co_return Failure(room.error());
  auto pts = next_sample_time(duration_us);
  if (!pts) co_return Failure(pts.error());
  GstBuffer* buffer = wrap_sample(std::move(data));
  GST_BUFFER_PTS(buffer) = *pts;
  GST_BUFFER_DTS(buffer) = *pts;
  GST_BUFFER_DURATION(buffer) = duration_us * kNanosPerMicro;
  const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
  if (flow != GST_FLOW_OK) {
    co_return Failure(
        base::TextError(std::string("video sample refused: ") + gst_flow_get_name(flow)));
  }
  co_return std::expected<void, base::TextError>{};
}

// The stack queues whatever it is given; a browser that cannot keep up must
// hold up the writer instead, so that the hub drops video until a keyframe.
asio::awaitable<std::expected<void, base::TextError>> WebPeer::Core::wait_for_room() {
  for (;;) {
    GstElement* source = nullptr;
    {
      std::lock_guard guard(mutex_);
      source = open_source();
    }
    if (source == nullptr) co_return Failure(base::TextError(kTrackClosed));
    // Read outside the mutex, which the stack's threads take in callbacks.
    // The pipeline holds the source as long as the peer lives, stopped or not.
    if (gst_app_src_get_current_level_bytes(GST_APP_SRC(source)) < kMaxQueuedVideoBytes) {
      co_return std::expected<void, base::TextError>{};
    }
    auto pause = runtime::sleep_branch(kQueueDrainPoll);
    co_await runtime::wait(std::move(pause));
  }
}

// The presentation time of the next sample, which lasts `duration_us`.
std::expected<GstClockTime, base::TextError> WebPeer::Core::next_sample_time(
    std::uint64_t duration_us) {
  bool first = false;
  {
    std::lock_guard guard(mutex_);
    first = !next_pts_;
  }
  // The first sample starts at the pipeline's running time, read outside the
  // mutex; once set, the next time is never unset.
  const GstClockTime start = first ? running_time(pipeline_.get()) : 0;
  std::lock_guard guard(mutex_);
  if (open_source() == nullptr) return Failure(base::TextError(kTrackClosed));
  if (!next_pts_) next_pts_ = start;
  const GstClockTime pts = *next_pts_;
  *next_pts_ += duration_us * kNanosPerMicro;
  return pts;
}

GstElement* WebPeer::Core::open_source() const {
  return stopped_ ? nullptr : appsrc_;
}

// ---------------------------------------------------------------------------
// The stack's callbacks.

void WebPeer::Core::on_connection_state_notify(GstElement* webrtc, GParamSpec*) {
  const auto raw = gst::property(webrtc, "connection-state", GST_WEBRTC_PEER_CONNECTION_STATE_NEW);
  asio::post(executor_,
             [core = shared_from_this(), raw] { core->handle_state(to_peer_state(raw)); });
}

void WebPeer::Core::on_gathering_state_notify(GstElement* webrtc, GParamSpec*) {
  const auto raw = gst::property(webrtc, "ice-gathering-state", GST_WEBRTC_ICE_GATHERING_STATE_NEW);
  if (raw != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  std::lock_guard guard(mutex_);
  if (gathered_tx_) (void)gathered_tx_->try_send(true);
}

void WebPeer::Core::on_stack_data_channel(GstElement*, GstWebRTCDataChannel* raw) {
  auto channel = std::make_shared<GstDataChannel>(executor_, raw, texts_);
  channel->attach();
  adopt(channel);
  asio::post(executor_, [core = shared_from_this(), channel] { core->handle_channel(channel); });
}

void WebPeer::Core::on_dtls_state_notify(GstWebRTCDTLSTransport* transport, GParamSpec*) {
  const auto raw = gst::property(transport, "state", GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW);
  if (raw != GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED &&
      raw != GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED) {
    return;
  }
  const PeerState ended =
      raw == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED ? PeerState::closed : PeerState::failed;
  asio::post(executor_, [core = shared_from_this(), ended] { core->handle_state(ended); });
}

// The browser's keyframe requests reach the appsrc as upstream events.
GstPadProbeReturn WebPeer::Core::on_upstream_event(GstPad*, GstPadProbeInfo* info) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  const GstStructure* s = event != nullptr ? gst_event_get_structure(event) : nullptr;
  if (s != nullptr && gst_structure_has_name(s, kForceKeyUnit)) {
    std::lock_guard guard(mutex_);
    if (keyframe_tx_) (void)keyframe_tx_->try_send(KeyframeSignal{});
  }
  return GST_PAD_PROBE_OK;
}

// ---------------------------------------------------------------------------
// The connection state.

// On the executor: a state the stack reported. Connected counts only once
// the browser's certificate matches the offer's fingerprint.
void WebPeer::Core::handle_state(PeerState reported) {
  const std::optional<Trust> checked =
      reported == PeerState::connected ? check_peer() : std::nullopt;
  std::vector<std::shared_ptr<GstDataChannel>> announce;
  ChannelHandler channel_sink;
  PeerState published = reported;
  bool verified_now = false;
  {
    std::lock_guard guard(mutex_);
    if (stopped_) return;
    // Of two checks that raced, the first to get here decides.
    if (checked && trust_ == Trust::unknown) {
      trust_ = *checked;
      if (trust_ == Trust::verified) {
        announce.swap(held_channels_);
        verified_now = true;
      }
    }
    if (trust_ == Trust::rejected || vanished_) published = PeerState::failed;
    if (published != state_) {
      state_ = published;
      // Under the lock that on_state takes too, so that a handler registered
      // at any moment sees every state after the current one, in order.
      if (state_handler_) state_handler_(published);
      channel_sink = channel_handler_;
    }
  }
  if (verified_now) {
    watch_dtls_end();
    watch_silence();
  }
  if (channel_sink) {
    for (auto& channel : announce)
      channel_sink(std::move(channel));
  }
}

// Whether the browser's certificate matches the offer, when that is still
// open. The certificate is read from the stack outside the mutex, which the
// stack's threads take in callbacks.
std::optional<WebPeer::Core::Trust> WebPeer::Core::check_peer() {
  std::optional<Fingerprint> expected;
  {
    std::lock_guard guard(mutex_);
    if (stopped_ || trust_ != Trust::unknown) return std::nullopt;
    expected = expected_peer_;
  }
  return expected && peer_certificate_is(*expected) ? Trust::verified : Trust::rejected;
}

bool WebPeer::Core::peer_certificate_is(const Fingerprint& expected) const {
  const auto transport = dtls_transport();
  if (transport == nullptr) return false;
  const auto pem = gst::owned_property<gst::TextRef>(transport.get(), "remote-certificate");
  const auto seen = pem_fingerprint(pem);
  return seen && *seen == expected;
}

// The one DTLS transport (bundled) of the video track and the channels; null
// before the descriptions are applied.
gst::ObjectRef<GstWebRTCDTLSTransport> WebPeer::Core::dtls_transport() const {
  if (transceiver_ == nullptr) return nullptr;
  const auto sender =
      gst::owned_property<gst::ObjectRef<GstWebRTCRTPSender>>(transceiver_, "sender");
  if (sender == nullptr) return nullptr;
  return gst::owned_property<gst::ObjectRef<GstWebRTCDTLSTransport>>(sender.get(), "transport");
}

// A closed browser tab ends only its DTLS session (close_notify): the
// stack's connection state stays connected and its channels open, so the
// end of DTLS is the peer's end.
void WebPeer::Core::watch_dtls_end() {
  const auto transport = dtls_transport();
  if (transport == nullptr) return;
  gst::connect_weak<&Core::on_dtls_state_notify>(transport.get(), "notify::state",
                                                 weak_from_this());
}

// A vanished browser ends neither its DTLS session nor, as the stack sees
// it, its ICE connection: the peer counts as failed once nothing has come
// in from it for the silence limit. On the executor, once connected; the
// stack's bins are searched outside the mutex.
void WebPeer::Core::watch_silence() {
  // Without a count of what comes in, silence would be all there is to see.
  if (!count_incoming_packets(webrtc_, liveness_)) return;
  liveness_->start(runtime::now());
  runtime::spawn(executor_, end_on_silence(weak_from_this(), liveness_));
}

// On the executor until the peer stops or falls silent; holds the peer
// only while it reports the silence.
asio::awaitable<void> WebPeer::Core::end_on_silence(std::weak_ptr<Core> weak,
                                                    std::shared_ptr<PeerLiveness> liveness) {
  const auto over = [weak] {
    auto core = weak.lock();
    if (!core) return true;
    std::lock_guard guard(core->mutex_);
    return core->stopped_;
  };
  if (!co_await until_silent(std::move(liveness), over)) co_return;
  if (auto core = weak.lock()) core->vanish();
}

void WebPeer::Core::vanish() {
  {
    std::lock_guard guard(mutex_);
    if (stopped_) return;
    vanished_ = true;
  }
  handle_state(PeerState::failed);
}

// ---------------------------------------------------------------------------
// The data channels.

// On the stack's thread, as soon as the channel exists: from here on a
// stop releases any delivery of it that waits for room.
void WebPeer::Core::adopt(const std::shared_ptr<GstDataChannel>& channel) {
  {
    std::lock_guard guard(mutex_);
    if (!stopped_) {
      channels_.push_back(channel);
      return;
    }
  }
  channel->shutdown();
}

// On the executor: a channel the browser opened. It is announced to the
// session only after the browser's certificate has been checked.
void WebPeer::Core::handle_channel(std::shared_ptr<GstDataChannel> channel) {
  ChannelHandler sink;
  {
    std::lock_guard guard(mutex_);
    if (stopped_) return;
    if (trust_ != Trust::verified) {
      held_channels_.push_back(std::move(channel));
      return;
    }
    sink = channel_handler_;
  }
  if (sink) sink(std::move(channel));
}

// The channels a close waits on: none once the peer has ended its DTLS
// session, as it hears nothing more.
std::vector<std::shared_ptr<GstDataChannel>> WebPeer::Core::channels_to_close() {
  std::lock_guard guard(mutex_);
  if (state_ == PeerState::closed || state_ == PeerState::failed) return {};
  return channels_;
}

}  // namespace zentra::viewer
