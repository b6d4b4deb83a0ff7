#include "viewer/web/web_pump.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <optional>

#include "runtime/select.hpp"
#include "unit/viewer/web/web_fakes.hpp"
#include "viewer/web/web_control_channel.hpp"

namespace zentra::viewer {
namespace {

using namespace std::chrono_literals;
using testing::drive;
using testing::FakeDataChannel;
using testing::FakeTrack;

TEST(SampleClock, DurationsFollowCaptureTimesWithinBounds) {
  SampleClock clock;
  const struct {
    std::uint64_t capture_us;
    std::uint64_t want_us;
  } steps[] = {
      {1'000'000, 33'333},                         // the first frame, whatever its time
      {1'033'000, 33'000},    {1'033'500, 1'000},  // raised to 1 ms
      {3'000'000, 1'000'000},                      // lowered to 1 s
      {2'500'000, 1'000},                          // earlier than the previous one
      {2'540'000, 40'000},                         // measured from the earlier time
  };
  for (const auto& step : steps) {
    EXPECT_EQ(clock.next_duration_us(step.capture_us), step.want_us) << step.capture_us;
  }
}

proto::Envelope env(proto::Msg msg) {
  return proto::Envelope{std::move(msg)};
}

proto::Envelope video(std::uint64_t capture_us, std::uint8_t marker) {
  return env(proto::VideoFrame{1, capture_us, false, base::Bytes{0, 0, 0, 1, marker}});
}

// One pump run against a hub with a fake agent, a fake channel and track.
struct PumpRig {
  PumpRig() {
    auto [tx, rx] = runtime::make_queue<AgentOutbound>(kAgentQueueCapacity);
    agent_rx.emplace(std::move(rx));
    agent_id = hub_attach_agent(*hub, std::move(tx));
    session.emplace(hub_attach_session(hub));
    agent_messages();  // the attach's own keyframe request
  }

  void start() {
    asio::co_spawn(
        context,
        [](PumpRig& rig) -> asio::awaitable<void> {
          co_await web_media_pump(PumpContext{*rig.session, *rig.channel, rig.inbox.second,
                                              rig.track, rig.keyframes.second, rig.closed.second,
                                              [&rig] { return rig.now; }});
          rig.ended = true;
        }(*this),
        asio::detached);
    drive(context);
  }
  // The browser sends one data-channel message.
  void browser_sends(base::Bytes message) {
    (void)inbox.first.try_send(std::move(message));
    drive(context);
  }
  void browser_sends(const proto::Envelope& envelope) {
    browser_sends(proto::encode_frame(envelope));
  }
  void agent_sends(proto::Envelope envelope) {
    hub_from_agent(*hub, std::move(envelope));
    drive(context);
  }
  void picture_loss() {
    (void)keyframes.first.try_send(KeyframeSignal{});
    drive(context);
  }
  // What the agent received since the last call.
  std::vector<proto::Envelope> agent_messages() {
    std::vector<proto::Envelope> out;
    while (auto item = agent_rx->try_recv()) {
      if (auto* m = std::get_if<AgentOutbound::Message>(&item->item)) {
        out.push_back(std::move(m->envelope));
      }
    }
    return out;
  }

  asio::io_context context;
  std::shared_ptr<AgentHub> hub = agent_hub_new();
  std::optional<AgentReceiver> agent_rx;
  AgentConnectionId agent_id = 0;
  std::optional<AgentSession> session;
  std::shared_ptr<FakeDataChannel> channel =
      std::make_shared<FakeDataChannel>(context.get_executor(), "zentra", true);
  std::pair<runtime::QueueSender<base::Bytes>, runtime::QueueReceiver<base::Bytes>> inbox =
      runtime::make_queue<base::Bytes>(kControlInboxCapacity);
  FakeTrack track;
  std::pair<runtime::QueueSender<KeyframeSignal>, runtime::QueueReceiver<KeyframeSignal>>
      keyframes = runtime::make_queue<KeyframeSignal>(8);
  std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> closed =
      runtime::make_watch(false);
  std::chrono::steady_clock::time_point now{};
  bool ended = false;
};

TEST(WebMediaPump, AgentVideoBecomesSamplesAndOnlySomeMessagesReachTheBrowser) {
  PumpRig rig;
  rig.start();
  rig.agent_sends(env(proto::VideoConfig{.width = 640, .height = 360}));
  rig.agent_sends(video(1'000'000, 1));
  rig.agent_sends(env(proto::CursorPosition{1, 2, 3, true}));
  rig.agent_sends(env(proto::Notice{3, "desktop session switching"}));
  rig.agent_sends(video(1'033'000, 2));
  EXPECT_FALSE(rig.ended);

  ASSERT_EQ(rig.track.samples.size(), 2u);
  EXPECT_EQ(rig.track.samples[0].duration_us, 33'333u);
  EXPECT_EQ(rig.track.samples[0].data, (base::Bytes{0, 0, 0, 1, 1}));
  EXPECT_EQ(rig.track.samples[1].duration_us, 33'000u);
  ASSERT_EQ(rig.channel->sent.size(), 2u);
  EXPECT_EQ(rig.channel->sent[0],
            proto::encode_frame(env(proto::VideoConfig{.width = 640, .height = 360})));
  EXPECT_EQ(rig.channel->sent[1],
            proto::encode_frame(env(proto::Notice{3, "desktop session switching"})));
}

TEST(WebMediaPump, OnlyPointerAndKeyEventsGoToTheAgentAndNothingIsAnswered) {
  PumpRig rig;
  rig.start();
  rig.browser_sends(env(proto::Ping{5, 6}));
  rig.browser_sends(env(proto::SpecialAction{1}));
  rig.browser_sends(env(proto::KeyframeRequest{}));
  rig.browser_sends(base::Bytes{0x00});  // an envelope without a message
  rig.browser_sends(env(proto::PointerEvent{.x = 10, .y = 20, .button = 1, .pressed = true}));
  rig.browser_sends(env(proto::KeyEvent{.scancode = 30, .pressed = true}));
  EXPECT_FALSE(rig.ended);
  EXPECT_TRUE(rig.channel->sent.empty());
  auto got = rig.agent_messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<proto::PointerEvent>(got[0].msg));
  EXPECT_TRUE(std::holds_alternative<proto::KeyEvent>(got[1].msg));
}

TEST(WebMediaPump, KeyframeRequestsAreSpacedAndRetriedWhenRefused) {
  PumpRig rig;
  rig.start();
  const auto count_requests = [&rig] {
    int n = 0;
    for (auto& e : rig.agent_messages())
      n += std::holds_alternative<proto::KeyframeRequest>(e.msg);
    return n;
  };
  rig.picture_loss();
  EXPECT_EQ(count_requests(), 1);
  rig.now += 100ms;
  rig.picture_loss();
  EXPECT_EQ(count_requests(), 0);
  rig.now += 200ms;  // 300 ms after the first
  rig.picture_loss();
  EXPECT_EQ(count_requests(), 1);

  // No agent: the request is refused and the very next one is tried again.
  hub_detach_agent(*rig.hub, rig.agent_id);
  rig.now += 300ms;
  rig.picture_loss();
  auto [tx, rx] = runtime::make_queue<AgentOutbound>(kAgentQueueCapacity);
  rig.agent_rx.emplace(std::move(rx));
  hub_attach_agent(*rig.hub, std::move(tx));
  EXPECT_EQ(count_requests(), 1);  // the hub's own request on attach
  rig.now += 1ms;
  rig.picture_loss();
  EXPECT_EQ(count_requests(), 1);
  EXPECT_FALSE(rig.ended);
}

TEST(WebMediaPump, InputAndKeyframeRequestsPassWhileAVideoWriteIsHeldUp) {
  PumpRig rig;
  rig.start();
  rig.track.hold();
  rig.agent_sends(video(1'000'000, 1));
  ASSERT_EQ(rig.track.waiting, 1) << "the sample write is held up by back-pressure";

  rig.browser_sends(env(proto::PointerEvent{.x = 1, .y = 2, .button = 1, .pressed = true}));
  rig.browser_sends(env(proto::KeyEvent{.scancode = 30, .pressed = true}));
  rig.picture_loss();
  auto got = rig.agent_messages();
  ASSERT_EQ(got.size(), 3u) << "input and the keyframe request wait behind the video";
  EXPECT_TRUE(std::holds_alternative<proto::PointerEvent>(got[0].msg));
  EXPECT_TRUE(std::holds_alternative<proto::KeyEvent>(got[1].msg));
  EXPECT_TRUE(std::holds_alternative<proto::KeyframeRequest>(got[2].msg));

  // The held write completes in its own time and video goes on in order.
  rig.agent_sends(video(1'033'000, 2));
  rig.track.release();
  drive(rig.context);
  ASSERT_EQ(rig.track.samples.size(), 2u);
  EXPECT_EQ(rig.track.samples[0].data, (base::Bytes{0, 0, 0, 1, 1}));
  EXPECT_EQ(rig.track.samples[1].duration_us, 33'000u);
  EXPECT_FALSE(rig.ended);
}

TEST(WebMediaPump, EndsWhileAVideoWriteIsHeldUpAndLetsGoOfEverything) {
  // The pump must not return while a loop still uses its context: the held
  // write is cancelled and unwound first.
  PumpRig rig;
  rig.start();
  rig.track.hold();
  rig.agent_sends(video(1'000'000, 1));
  ASSERT_EQ(rig.track.waiting, 1);
  rig.browser_sends(env(proto::Bye{}));
  EXPECT_TRUE(rig.ended);
  EXPECT_EQ(rig.track.waiting, 0);
  EXPECT_TRUE(rig.track.samples.empty());
}

TEST(WebMediaPump, AStoppedSessionAbandonsTheHeldWriteAndUnwindsEveryLoop) {
  // The session task stops the pump from outside (shutdown, connection lost)
  // by abandoning it; nothing may be left running on the session's objects.
  PumpRig rig;
  auto [stop_tx, stop_rx] = runtime::make_watch(false);
  bool abandoned = false;
  asio::co_spawn(
      rig.context,
      [](PumpRig& rig, runtime::WatchReceiver<bool> stop,
         bool& abandoned) -> asio::awaitable<void> {
        auto pump = [](PumpRig& rig) -> asio::awaitable<bool> {
          // Set however the pump's run ends, a cancellation included.
          struct Ended {
            bool& flag;
            ~Ended() { flag = true; }
          } ended{rig.ended};
          co_await web_media_pump(PumpContext{*rig.session, *rig.channel, rig.inbox.second,
                                              rig.track, rig.keyframes.second, rig.closed.second,
                                              [&rig] { return rig.now; }});
          co_return true;
        };
        auto outcome =
            co_await runtime::select(runtime::AwaitBranch<bool>(pump(rig)), stop.changed());
        abandoned = std::holds_alternative<runtime::WatchEvent>(outcome);
      }(rig, std::move(stop_rx), abandoned),
      asio::detached);
  drive(rig.context);
  rig.track.hold();
  rig.agent_sends(video(1'000'000, 1));
  ASSERT_EQ(rig.track.waiting, 1);
  ASSERT_FALSE(rig.ended);

  stop_tx.send(true);
  drive(rig.context);
  EXPECT_TRUE(abandoned);
  EXPECT_TRUE(rig.ended);
  EXPECT_EQ(rig.track.waiting, 0);
  EXPECT_TRUE(rig.channel->sent.empty());
}

TEST(WebMediaPump, EndsOnTheFirstSourceThatEnds) {
  const struct {
    const char* name;
    std::function<void(PumpRig&)> act;
  } cases[] = {
      {"browser Bye", [](PumpRig& r) { r.browser_sends(env(proto::Bye{})); }},
      {"two frames in one message",
       [](PumpRig& r) {
         const base::Bytes one = proto::encode_frame(env(proto::Ping{}));
         base::Bytes two = one;
         two.insert(two.end(), one.begin(), one.end());
         r.browser_sends(std::move(two));
       }},
      {"half a frame", [](PumpRig& r) { r.browser_sends(base::Bytes{0x05, 0x01}); }},
      {"inbox ends",
       [](PumpRig& r) {
         {
           auto gone = std::move(r.inbox.first);
         }
         drive(r.context);
       }},
      {"another viewer takes the agent",
       [](PumpRig& r) {
         auto newer = hub_attach_session(r.hub);
         drive(r.context);
       }},
      {"sample write fails",
       [](PumpRig& r) {
         r.track.fail = true;
         r.agent_sends(video(1, 1));
       }},
      {"data channel send fails",
       [](PumpRig& r) {
         r.channel->fail_sends = true;
         r.agent_sends(env(proto::Notice{3, "x"}));
       }},
      {"keyframe requests end (peer closed)",
       [](PumpRig& r) {
         {
           auto gone = std::move(r.keyframes.first);
         }
         drive(r.context);
       }},
      {"control channel closes",
       [](PumpRig& r) {
         r.closed.first.send(true);
         drive(r.context);
       }},
  };
  for (const auto& c : cases) {
    PumpRig rig;
    rig.start();
    ASSERT_FALSE(rig.ended) << c.name;
    c.act(rig);
    EXPECT_TRUE(rig.ended) << c.name;
    EXPECT_TRUE(rig.channel->sent.empty()) << c.name << ": the pump sends nothing on its way out";
  }
}

}  // namespace
}  // namespace zentra::viewer
