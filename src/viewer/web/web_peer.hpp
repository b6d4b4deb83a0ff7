// One browser peer connection on GStreamer's webrtcbin: an H.264 sample track
// fed through an appsrc, the browser's data channels, the connection state,
// and the browser's keyframe requests. Built and driven by the browser
// session setup and task. GStreamer's threads never run session logic: every
// callback copies its data and posts it to the session's executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "runtime/asio.hpp"
#include "runtime/queue.hpp"
#include "viewer/web/peer_pipeline_hook.hpp"
#include "viewer/web/web_data_channel.hpp"
#include "viewer/web/web_ice.hpp"
#include "viewer/web/web_liveness.hpp"
#include "viewer/web/web_peer_connection.hpp"
#include "viewer/web/web_sdp.hpp"

namespace zentra::viewer {

// The browser may take a few seconds to reach an unreachable STUN or TURN
// server; the answer goes out with what was gathered by then.
inline constexpr std::chrono::milliseconds kIceGatheringLimit{5000};

struct WebPeerOptions {
  std::vector<IceServer> ice_servers;
  // Local addresses ICE gathers on instead of all interfaces (tests use the
  // loopback address, which ICE skips otherwise). Empty: all interfaces.
  std::vector<std::string> local_addresses;
  std::chrono::milliseconds gathering_limit = kIceGatheringLimit;
  // How long a connected browser may send nothing before it counts as gone.
  std::chrono::milliseconds silence_limit = kPeerSilenceLimit;
  // Tests only: makes each peer's pipeline hook. Empty: none.
  PeerPipelineHookFactory pipeline_hook;
};

// What the answer step yields: the SDP text of the local description and the
// host's certificate fingerprint stated in it.
struct WebAnswer {
  std::string sdp;
  Fingerprint fingerprint{};
};

class WebPeer final : public PeerConnection, public VideoTrack {
 public:
  using ChannelHandler = std::function<void(std::shared_ptr<DataChannel>)>;

  // Builds the pipeline and starts it. Errors are the stack's.
  static std::expected<std::shared_ptr<WebPeer>, base::TextError> create(
      asio::any_io_executor executor, const WebPeerOptions& options);
  ~WebPeer() override;
  WebPeer(const WebPeer&) = delete;
  WebPeer& operator=(const WebPeer&) = delete;

  // The channel handler runs on the executor; register it before `answer`.
  void on_data_channel(ChannelHandler handler);
  void on_state(StateHandler handler) override;
  PeerState state() const override;

  // Applies the offer and answers it with the H.264 track "screen" of stream
  // "desktop", waiting (bounded) for ICE gathering. The peer's DTLS
  // certificate must later match `offer_fingerprint`, or the connection is
  // reported failed and never as connected.
  asio::awaitable<std::expected<WebAnswer, base::TextError>> answer(std::string offer,
                                                                    Fingerprint offer_fingerprint);

  // Keyframe requests of the browser; ends when the peer closes. Taken once.
  runtime::QueueReceiver<KeyframeSignal> take_keyframe_requests();

  // Writes one H.264 access unit lasting `duration_us`; the data is not
  // copied. Waits while more than kMaxQueuedVideoBytes wait to be sent.
  // Fails once the peer is closed.
  asio::awaitable<std::expected<void, base::TextError>> write_sample(
      base::Bytes data, std::uint64_t duration_us) override;

  // Stops the connection and waits until the stack has let go of it.
  asio::awaitable<void> close() override;

 private:
  class Core;

  explicit WebPeer(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace zentra::viewer
