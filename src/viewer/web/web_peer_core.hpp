// The state of one browser peer connection behind WebPeer: its pipeline, the
// connection state as the session sees it (connected only once the browser's
// certificate matches the offer), its data channels, the answer step and the
// video track. WebPeer forwards to it; the stack's callbacks hold it weakly.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "runtime/asio.hpp"
#include "runtime/queue.hpp"
#include "viewer/web/gst_data_channel.hpp"
#include "viewer/web/gst_handles.hpp"
#include "viewer/web/peer_pipeline_hook.hpp"
#include "viewer/web/text_tap.hpp"
#include "viewer/web/web_liveness.hpp"
#include "viewer/web/web_peer.hpp"
#include "viewer/web/webrtc_pipeline.hpp"

namespace zentra::viewer {

class WebPeer::Core : public std::enable_shared_from_this<Core> {
 public:
  // Builds the pipeline and starts it. Errors are the stack's.
  static std::expected<std::shared_ptr<Core>, base::TextError> create(
      asio::any_io_executor executor, const WebPeerOptions& options);
  Core(asio::any_io_executor executor, WebRtcPipeline pipeline, const WebPeerOptions& options);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  void on_data_channel(ChannelHandler handler);
  void on_state(StateHandler handler);
  PeerState state() const;
  asio::awaitable<std::expected<WebAnswer, base::TextError>> answer(std::string offer,
                                                                    Fingerprint offer_fingerprint);
  runtime::QueueReceiver<KeyframeSignal> take_keyframe_requests();
  asio::awaitable<std::expected<void, base::TextError>> write_sample(base::Bytes data,
                                                                     std::uint64_t duration_us);
  asio::awaitable<void> close();
  // Stops the pipeline once; later calls do nothing.
  void stop_pipeline();

 private:
  enum class Trust { unknown, verified, rejected };

  // Setup, before the pipeline starts.
  std::expected<void, base::TextError> start();

  // The answer step, in order.
  void expect_peer(const Fingerprint& fingerprint);
  std::expected<void, base::TextError> add_track(const OfferVideo& video);
  asio::awaitable<std::expected<void, base::TextError>> apply_offer(const std::string& offer);
  asio::awaitable<std::expected<gst::DescriptionRef, base::TextError>> create_answer();
  asio::awaitable<std::expected<void, base::TextError>> set_local_and_gather(
      gst::DescriptionRef local);
  std::expected<std::string, base::TextError> local_description_text() const;

  // The video track.
  std::expected<GstClockTime, base::TextError> next_sample_time(std::uint64_t duration_us);
  asio::awaitable<std::expected<void, base::TextError>> wait_for_room();
  // The track's source while the peer runs; null before the answer has added
  // the track and once the peer has stopped. Under the mutex.
  GstElement* open_source() const;

  // The stack's signals and probes, on its threads.
  void on_connection_state_notify(GstElement* webrtc, GParamSpec* spec);
  void on_gathering_state_notify(GstElement* webrtc, GParamSpec* spec);
  void on_stack_data_channel(GstElement* webrtc, GstWebRTCDataChannel* channel);
  void on_dtls_state_notify(GstWebRTCDTLSTransport* transport, GParamSpec* spec);
  GstPadProbeReturn on_upstream_event(GstPad* pad, GstPadProbeInfo* info);

  // The connection state, on the executor.
  void handle_state(PeerState reported);
  std::optional<Trust> check_peer();
  bool peer_certificate_is(const Fingerprint& expected) const;
  gst::ObjectRef<GstWebRTCDTLSTransport> dtls_transport() const;
  void watch_dtls_end();
  void watch_silence();
  static asio::awaitable<void> end_on_silence(std::weak_ptr<Core> weak,
                                              std::shared_ptr<PeerLiveness> liveness);
  void vanish();

  // The data channels.
  void adopt(const std::shared_ptr<GstDataChannel>& channel);
  void handle_channel(std::shared_ptr<GstDataChannel> channel);
  std::vector<std::shared_ptr<GstDataChannel>> channels_to_close();

  const asio::any_io_executor executor_;
  const gst::ObjectRef<GstElement> pipeline_;
  // Owned by the pipeline.
  GstElement* const webrtc_;
  // Owned by the pipeline once the answer has added the track; null before.
  GstElement* appsrc_ = nullptr;
  // Owned by webrtcbin once the answer has added the track; null before.
  GstWebRTCRTPTransceiver* transceiver_ = nullptr;
  const std::shared_ptr<TextTap> texts_ = std::make_shared<TextTap>();
  const std::shared_ptr<PeerLiveness> liveness_;
  const std::chrono::milliseconds gathering_limit_;
  const std::shared_ptr<PeerPipelineHook> hook_;

  // Taken by the stack's callbacks (gathering, keyframe requests, new data
  // channels): never held while calling into the stack.
  mutable std::mutex mutex_;
  PeerState state_ = PeerState::fresh;
  StateHandler state_handler_;
  ChannelHandler channel_handler_;
  std::optional<Fingerprint> expected_peer_;
  Trust trust_ = Trust::unknown;
  // Channels opened before the browser's certificate was checked.
  std::vector<std::shared_ptr<GstDataChannel>> held_channels_;
  // The stack owns the channels; their wrappers live as long as the peer.
  std::vector<std::shared_ptr<GstDataChannel>> channels_;
  std::optional<runtime::QueueSender<KeyframeSignal>> keyframe_tx_;
  std::optional<runtime::QueueReceiver<KeyframeSignal>> keyframe_rx_;
  std::optional<runtime::QueueSender<bool>> gathered_tx_;
  bool vanished_ = false;
  bool stopped_ = false;
  std::optional<GstClockTime> next_pts_;
};

}  // namespace zentra::viewer
