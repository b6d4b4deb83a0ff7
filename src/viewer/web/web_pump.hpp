// The media and input pump of an authenticated browser session: agent video
// becomes H.264 samples, display lists, video configurations and notices
// become frames on the control channel, browser pointer and key events go to
// the agent, and browser keyframe requests become (spaced) agent keyframe
// requests. Run by the browser session task until the first source ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/bytes.hpp"
#include "runtime/asio.hpp"
#include "runtime/clock.hpp"
#include "runtime/queue.hpp"
#include "runtime/watch.hpp"
#include "viewer/agent/agent_hub.hpp"
#include "viewer/web/web_data_channel.hpp"
#include "viewer/web/web_peer_connection.hpp"

namespace zentra::viewer {

inline constexpr std::uint64_t kFirstSampleDurationUs = 33'333;
inline constexpr std::uint64_t kMinSampleDurationUs = 1'000;
inline constexpr std::uint64_t kMaxSampleDurationUs = 1'000'000;
inline constexpr std::chrono::milliseconds kKeyframeRequestSpacing{250};

// Sample durations from the agent's capture times: the first lasts one frame
// at 30 fps, later ones the capture-time difference bounded to 1 ms .. 1 s.
class SampleClock {
 public:
  std::uint64_t next_duration_us(std::uint64_t capture_time_us);

 private:
  std::optional<std::uint64_t> last_capture_time_us_;
};

struct PumpContext {
  AgentSession& agent;
  DataChannel& channel;
  runtime::QueueReceiver<base::Bytes>& inbox;
  VideoTrack& track;
  runtime::QueueReceiver<KeyframeSignal>& keyframe_requests;
  // The control channel's closed signal: its change stops the pump.
  runtime::WatchReceiver<bool>& channel_closed;
  // Monotonic time for the keyframe-request spacing: the runtime's clock
  // unless a test moves it by hand.
  std::function<runtime::TimePoint()> now = [] { return runtime::now(); };
};

// Runs its input, agent and keyframe-request loops side by side, so that a
// sample write held up by a slow browser holds up neither the browser's input
// nor its keyframe requests. Runs until the inbox ends or carries anything
// but exactly one frame, the browser says Bye, the agent queue ends (another
// viewer took the agent), a send or sample write fails, the keyframe
// requests end (the peer closed) or the control channel closes; returns only
// once every loop has stopped using `context`.
// Sends nothing on the way out.
asio::awaitable<void> web_media_pump(PumpContext context);

}  // namespace zentra::viewer
