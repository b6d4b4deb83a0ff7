// What a browser session needs of its peer connection once the answer is
// out: the connection state and its changes, closing, the H.264 sample track
// and the browser's keyframe requests. WebPeer (viewer/web/web_peer.hpp)
// implements it on GStreamer; the session task and the media pump use it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "runtime/asio.hpp"

namespace zentra::viewer {

enum class PeerState { fresh, connecting, connected, disconnected, failed, closed, unspecified };

class PeerConnection {
 public:
  using StateHandler = std::function<void(PeerState)>;
  virtual ~PeerConnection() = default;
  virtual PeerState state() const = 0;
  // Called at once with the current state, then with every later state, in
  // order, from the stack's side: the handler only hands the state on.
  virtual void on_state(StateHandler handler) = 0;
  // Closes the connection and waits until the stack has let go of it.
  virtual asio::awaitable<void> close() = 0;
};

// The outgoing video track.
class VideoTrack {
 public:
  virtual ~VideoTrack() = default;
  // Writes one H.264 access unit lasting `duration_us`; takes the bytes over
  // without copying them. Waits while the stack still holds more unsent video
  // than its limit (a slow browser), so that the hold-up reaches the agent
  // loop and the hub drops video instead of this track queueing without end.
  // Fails once the connection is closed.
  virtual asio::awaitable<std::expected<void, base::TextError>> write_sample(
      base::Bytes data, std::uint64_t duration_us) = 0;
};

// A browser's request for a keyframe: a picture loss indication or a full
// intra request on the video track.
struct KeyframeSignal {};

}  // namespace zentra::viewer
