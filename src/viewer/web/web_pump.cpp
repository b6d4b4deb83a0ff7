#include "viewer/web/web_pump.hpp"

#include <algorithm>
#include <variant>

#include "runtime/race.hpp"
#include "runtime/select.hpp"
#include "viewer/web/web_control_channel.hpp"

namespace zentra::viewer {
namespace {

enum class Flow { go_on, end };

Flow on_browser_message(AgentSession& agent, base::ByteView message) {
  auto envelope = decode_control_frame(message);
  if (!envelope) return Flow::end;
  if (std::holds_alternative<proto::Bye>(envelope->msg)) return Flow::end;
  if (std::holds_alternative<proto::PointerEvent>(envelope->msg) ||
      std::holds_alternative<proto::KeyEvent>(envelope->msg)) {
    // A refused event is lost; the hub decides what reaches the agent.
    (void)hub_to_agent(agent, std::move(*envelope));
  }
  return Flow::go_on;
}

asio::awaitable<Flow> on_agent_message(PumpContext& context, SampleClock& clock,
                                       proto::Envelope envelope) {
  if (auto* frame = std::get_if<proto::VideoFrame>(&envelope.msg)) {
    const std::uint64_t duration = clock.next_duration_us(frame->capture_time_us);
    auto written = co_await context.track.write_sample(std::move(frame->data), duration);
    co_return written ? Flow::go_on : Flow::end;
  }
  if (std::holds_alternative<proto::DisplayList>(envelope.msg) ||
      std::holds_alternative<proto::VideoConfig>(envelope.msg) ||
      std::holds_alternative<proto::Notice>(envelope.msg)) {
    co_return send_control_frame(context.channel, envelope) ? Flow::go_on : Flow::end;
  }
  co_return Flow::go_on;
}

proto::Envelope keyframe_request() {
  return proto::Envelope{proto::KeyframeRequest{}};
}

}  // namespace

std::uint64_t SampleClock::next_duration_us(std::uint64_t capture_time_us) {
  std::uint64_t duration = kFirstSampleDurationUs;
  if (last_capture_time_us_) {
    const std::uint64_t elapsed =
        capture_time_us > *last_capture_time_us_ ? capture_time_us - *last_capture_time_us_ : 0;
    duration = std::clamp(elapsed, kMinSampleDurationUs, kMaxSampleDurationUs);
  }
  last_capture_time_us_ = capture_time_us;
  return duration;
}

namespace {

// Browser input: pointer and key events go to the agent at once.
asio::awaitable<void> input_loop(PumpContext& context) {
  for (;;) {
    auto event = co_await runtime::select(context.inbox.recv(), context.channel_closed.changed());
    if (std::holds_alternative<runtime::WatchEvent>(event)) co_return;
    auto message = std::move(std::get<std::optional<base::Bytes>>(event));
    if (!message || on_browser_message(context.agent, *message) == Flow::end) co_return;
  }
}

// Agent output: video samples and control frames. A sample write held up by
// a slow browser holds up only this loop.
asio::awaitable<void> agent_loop(PumpContext& context) {
  SampleClock clock;
  for (;;) {
    auto envelope = co_await runtime::wait(context.agent.rx().recv());
    if (!envelope) co_return;
    const Flow flow = co_await on_agent_message(context, clock, std::move(*envelope));
    if (flow == Flow::end) co_return;
  }
}

// The browser's keyframe requests, spaced out. While spaced out, requests are
// ignored; a request the agent queue refused leaves the time as it was, so
// the next one tries again.
asio::awaitable<void> keyframe_loop(PumpContext& context) {
  auto next_keyframe_request = context.now();
  for (;;) {
    auto signal = co_await runtime::wait(context.keyframe_requests.recv());
    if (!signal) co_return;
    const auto now = context.now();
    if (now >= next_keyframe_request && hub_to_agent(context.agent, keyframe_request())) {
      next_keyframe_request = now + kKeyframeRequestSpacing;
    }
  }
}

// Which of the pump's loops ended it.
struct InputEnded {};
struct AgentEnded {};
struct KeyframesEnded {};

}  // namespace

asio::awaitable<void> web_media_pump(PumpContext context) {
  // The three loops run side by side, each waiting only on its own source;
  // the first to end cancels the others, and the pump returns once all have
  // let go of the context (they share it by reference).
  (void)co_await runtime::race(runtime::named<InputEnded>(input_loop(context)),
                               runtime::named<AgentEnded>(agent_loop(context)),
                               runtime::named<KeyframesEnded>(keyframe_loop(context)));
}

}  // namespace zentra::viewer
