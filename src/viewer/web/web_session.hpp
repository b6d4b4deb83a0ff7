// A browser viewer's session over WebRTC: `start_web_session` answers the
// browser's offer and spawns the session task, which waits for the peer
// connection, authenticates the browser by PIN over the control data channel,
// attaches to the agent hub and runs the media pump. The invite handler calls
// it with one SessionSlots permit, which the task gives back only after the
// peer connection has closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "runtime/asio.hpp"
#include "runtime/queue.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/watch.hpp"
#include "session/channel_binding.hpp"
#include "state/shared_host_state.hpp"
#include "viewer/agent/agent_hub.hpp"
#include "viewer/network_stop.hpp"
#include "viewer/web/web_control_channel.hpp"
#include "viewer/web/web_ice.hpp"
#include "viewer/web/web_peer.hpp"
#include "viewer/web/web_peer_connection.hpp"

namespace zentra::viewer {

inline constexpr std::chrono::seconds kWebConnectLimit{45};
inline constexpr std::chrono::seconds kWebAuthLimit{60};

struct WebSessionLimits {
  std::chrono::steady_clock::duration connect = kWebConnectLimit;
  std::chrono::steady_clock::duration authenticate = kWebAuthLimit;
};

// Settings of the setup that tests change; the host uses the defaults.
struct WebSessionOptions {
  // Local addresses ICE gathers on; empty: every interface.
  std::vector<std::string> local_addresses;
  std::chrono::milliseconds gathering_limit = kIceGatheringLimit;
  std::chrono::milliseconds silence_limit = kPeerSilenceLimit;
  // See WebPeerOptions.
  PeerPipelineHookFactory pipeline_hook;
  WebSessionLimits limits;
};

// Everything the session task owns from its start.
struct WebSessionHandover {
  std::shared_ptr<PeerConnection> peer;
  ReadyReceiver ready;
  state::HostStateHandle store;
  std::shared_ptr<AgentHub> hub;
  std::shared_ptr<VideoTrack> track;
  // The browser's keyframe requests; they end when the peer closes.
  runtime::QueueReceiver<KeyframeSignal> keyframe_requests;
  NetworkStopWatch stop;
  session::ChannelBinding binding{};
  runtime::Permit permit;
  WebSessionLimits limits;
};

// Answers `offer` and starts the session; the answer SDP text, or why not.
// Every argument is taken over; on failure they are released before the
// return, the permit included.
asio::awaitable<std::expected<std::string, base::TextError>> start_web_session(
    std::string offer, std::vector<IceServer> ice_servers, state::HostStateHandle store,
    std::shared_ptr<AgentHub> hub, NetworkStopWatch stop, runtime::Permit permit,
    WebSessionOptions options = {});

// The session task: races the stop signal, the connection's health and the
// session itself; once all three have ended, closes the peer connection and
// only afterwards gives the permit back. Logs nothing.
asio::awaitable<void> web_session_task(WebSessionHandover handover);

// The display texts of the ways a session proper ends; they are discarded.
class WebSessionError {
 public:
  enum class Kind { unregistered, closed, rejected, unsupported, timed_out, channel };
  explicit WebSessionError(Kind kind, std::string detail = {})
      : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  Kind kind_;
  std::string detail_;
};

}  // namespace zentra::viewer
