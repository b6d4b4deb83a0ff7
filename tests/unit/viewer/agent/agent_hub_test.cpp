#include "viewer/agent/agent_hub.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zentra::viewer {
namespace {

using proto::Envelope;

Envelope display_list(std::uint32_t active) {
  return Envelope{proto::DisplayList{{proto::Display{.id = active, .name = "main"}}, active}};
}
Envelope video_config(std::uint32_t width) {
  return Envelope{proto::VideoConfig{.width = width}};
}
Envelope video_frame(std::uint64_t sequence, bool keyframe) {
  return Envelope{proto::VideoFrame{.sequence = sequence, .keyframe = keyframe, .data = {1, 2, 3}}};
}
Envelope cursor(std::uint32_t x) {
  return Envelope{proto::CursorPosition{.x = x}};
}
Envelope pointer(std::int32_t button, std::int32_t wheel_y, bool pressed = false) {
  return Envelope{proto::PointerEvent{.button = button, .pressed = pressed, .wheel_y = wheel_y}};
}
Envelope key(std::uint32_t scancode, bool extended, bool pressed, std::string text = {}) {
  return Envelope{proto::KeyEvent{.scancode = scancode,
                                  .extended = extended,
                                  .pressed = pressed,
                                  .lock_state = 2,
                                  .text = std::move(text)}};
}

template <class T>
std::vector<T> drain(runtime::QueueReceiver<T>& rx) {
  std::vector<T> items;
  while (auto item = rx.try_recv())
    items.push_back(std::move(*item));
  return items;
}

template <class T>
bool ended(runtime::QueueReceiver<T>& rx) {
  auto item = rx.try_recv();
  return !item && item.error() == runtime::QueueReceiver<T>::Empty::closed;
}

bool is_keyframe_request(const AgentOutbound& item) {
  const auto* message = std::get_if<AgentOutbound::Message>(&item.item);
  if (message == nullptr) return false;
  const auto* request = std::get_if<proto::KeyframeRequest>(&message->envelope.msg);
  return request != nullptr && request->last_good_sequence == 0;
}

std::size_t count_keyframe_requests(const std::vector<AgentOutbound>& items) {
  return std::count_if(items.begin(), items.end(), is_keyframe_request);
}

const std::vector<proto::KeyEvent>* released_keys(const AgentOutbound& item) {
  const auto* release = std::get_if<AgentOutbound::ReleaseKeys>(&item.item);
  return release ? &release->keys : nullptr;
}

class AgentHubTest : public ::testing::Test {
 protected:
  AgentConnectionId attach_agent() {
    auto [tx, rx] = runtime::make_queue<AgentOutbound>(kAgentQueueCapacity);
    filler_.emplace(tx);
    agent_rx_.emplace(std::move(rx));
    return hub_attach_agent(*hub_, std::move(tx));
  }
  // Fills the agent queue until exactly `free` slots are left.
  void leave_free(std::size_t free) {
    while (filler_->free_slots() > free) {
      ASSERT_TRUE(filler_->try_send(AgentOutbound{AgentOutbound::Message{Envelope{}}}));
    }
  }
  // What the agent received beyond the filler items.
  std::vector<AgentOutbound> agent_items() {
    std::vector<AgentOutbound> items;
    for (auto& item : drain(*agent_rx_)) {
      const auto* message = std::get_if<AgentOutbound::Message>(&item.item);
      if (message && std::holds_alternative<std::monostate>(message->envelope.msg)) continue;
      items.push_back(std::move(item));
    }
    return items;
  }

  std::shared_ptr<AgentHub> hub_ = agent_hub_new();
  std::optional<AgentReceiver> agent_rx_;
  // A second sender of the agent queue, so that tests can fill it.
  std::optional<AgentSender> filler_;
};

TEST_F(AgentHubTest, NewSessionsCountFromOneAndReplayTheCacheInFixedOrder) {
  struct Case {
    const char* name;
    std::vector<Envelope (*)()> from_agent;
    std::vector<std::size_t> expected_members;
  };
  const std::vector<Case> cases = {
      {"nothing cached", {}, {}},
      {"only a video config", {[] { return video_config(1280); }}, {7}},
      {"config before list",
       {[] { return video_config(1280); }, [] { return display_list(2); }},
       {5, 7}},
      {"latest of each wins",
       {[] { return display_list(1); }, [] { return display_list(2); },
        [] { return video_config(800); }, [] { return video_config(1280); }},
       {5, 7}},
      // Without a session only the cache keeps anything.
      {"frames and cursors vanish",
       {[] { return video_frame(1, true); }, [] { return cursor(5); }},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_ = agent_hub_new();
    for (auto make : c.from_agent)
      hub_from_agent(*hub_, make());
    auto session = hub_attach_session(hub_);
    EXPECT_EQ(session.session_id(), 1u);
    auto got = drain(session.rx());
    std::vector<std::size_t> members;
    for (const auto& e : got)
      members.push_back(e.msg.index());
    EXPECT_EQ(members, c.expected_members);
    if (c.expected_members.size() == 2) {
      EXPECT_EQ(std::get<proto::DisplayList>(got[0].msg).active_id, 2u);
      EXPECT_EQ(std::get<proto::VideoConfig>(got[1].msg).width, 1280u);
    }
  }
  auto second = hub_attach_session(hub_);
  EXPECT_EQ(second.session_id(), 2u);
}

TEST_F(AgentHubTest, ReplayedCacheIsADeepCopy) {
  hub_from_agent(*hub_, display_list(4));
  auto first = hub_attach_session(hub_);
  auto got = drain(first.rx());
  ASSERT_EQ(got.size(), 1u);
  std::get<proto::DisplayList>(got[0].msg).displays.clear();
  auto second = hub_attach_session(hub_);
  auto again = drain(second.rx());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(std::get<proto::DisplayList>(again[0].msg).displays.size(), 1u);
}

TEST_F(AgentHubTest, SessionAttachAsksForAKeyframeOnlyWithTwoFreeAgentSlots) {
  for (std::size_t free : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(free);
    hub_ = agent_hub_new();
    attach_agent();
    leave_free(free);
    auto session = hub_attach_session(hub_);
    EXPECT_EQ(count_keyframe_requests(agent_items()), free >= 2 ? 1u : 0u);
  }
}

TEST_F(AgentHubTest, AgentAttachWithASessionAsksForAKeyframe) {
  attach_agent();
  EXPECT_TRUE(agent_items().empty()) << "no session yet";
  auto session = hub_attach_session(hub_);
  attach_agent();
  EXPECT_EQ(count_keyframe_requests(agent_items()), 1u);
}

TEST_F(AgentHubTest, InputNeedsHeadroomInTheAgentQueue) {
  struct Case {
    const char* name;
    Envelope (*make)();
    std::size_t free;
    bool queued;
    bool released_later;
  };
  const std::vector<Case> cases = {
      {"pure move with 8 free", [] { return pointer(0, 0, true); }, 8, false, false},
      {"pure move with 9 free", [] { return pointer(0, 0, true); }, 9, true, false},
      {"wheel with 2 free", [] { return pointer(0, -1); }, 2, true, false},
      {"wheel with 1 free", [] { return pointer(0, -1); }, 1, false, false},
      {"button with 2 free", [] { return pointer(1, 0, true); }, 2, true, false},
      {"key with 1 free", [] { return key(30, false, true); }, 1, false, false},
      {"key with 2 free", [] { return key(30, false, true); }, 2, true, true},
      {"stats with 1 free", [] { return Envelope{proto::Stats{}}; }, 1, false, false},
      {"bare envelope with 2 free", [] { return Envelope{proto::Ping{.nonce = 1}}; }, 2, true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_ = agent_hub_new();
    auto session = hub_attach_session(hub_);
    attach_agent();
    agent_items();
    leave_free(c.free);
    EXPECT_EQ(hub_to_agent(session, c.make()), c.queued);
    EXPECT_EQ(agent_items().size(), c.queued ? 1u : 0u);
    // A refused press is not remembered, so nothing is released later.
    {
      auto gone = std::move(session);
    }
    auto items = agent_items();
    EXPECT_EQ(items.size() == 1 && released_keys(items[0]) != nullptr, c.released_later);
  }
}

TEST_F(AgentHubTest, HeldKeysAreReleasedInScancodeOrderWhenTheSessionEnds) {
  attach_agent();
  auto session = hub_attach_session(hub_);
  const std::vector<proto::KeyEvent> typed = {
      {.scancode = 30, .extended = true, .pressed = true, .lock_state = 2},
      {.scancode = 30, .extended = false, .pressed = true, .lock_state = 2},
      {.scancode = 17, .extended = false, .pressed = true, .lock_state = 2},
      {.scancode = 44, .extended = false, .pressed = true},   // pressed,
      {.scancode = 44, .extended = false, .pressed = false},  // then released
      {.scancode = 0, .pressed = true},                       // no scancode: not tracked
      {.scancode = 31, .pressed = true, .text = "s"},         // text: not tracked
      {.scancode = 50, .pressed = false},                     // release of an unheld key
  };
  for (const auto& event : typed)
    ASSERT_TRUE(hub_to_agent(session, Envelope{event}));
  EXPECT_EQ(agent_items().size(), 9u);  // the attach's keyframe request and the 8 keys

  {
    auto gone = std::move(session);
  }
  auto items = agent_items();
  ASSERT_EQ(items.size(), 1u);
  const auto* keys = released_keys(items[0]);
  ASSERT_NE(keys, nullptr);
  const std::vector<proto::KeyEvent> expected = {
      {.scancode = 17, .extended = false, .pressed = false, .lock_state = 2},
      {.scancode = 30, .extended = false, .pressed = false, .lock_state = 2},
      {.scancode = 30, .extended = true, .pressed = false, .lock_state = 2},
  };
  EXPECT_EQ(*keys, expected);
}

// A viewer pressing ever new key codes cannot grow the held set: a press of
// a new key beyond the bound is refused, held keys stay usable.
TEST_F(AgentHubTest, HeldKeysAreBounded) {
  attach_agent();
  auto session = hub_attach_session(hub_);
  auto press = [&](std::uint32_t scancode, bool pressed) {
    const bool sent =
        hub_to_agent(session, Envelope{proto::KeyEvent{.scancode = scancode, .pressed = pressed}});
    agent_items();  // keeps the agent queue empty
    return sent;
  };
  std::size_t accepted = 0;
  for (std::uint32_t code = 1; code <= kMaxHeldKeys + 50; ++code)
    accepted += press(code, true) ? 1 : 0;
  EXPECT_EQ(accepted, kMaxHeldKeys);
  EXPECT_EQ(kMaxHeldKeys, 256u);
  EXPECT_TRUE(press(1, true)) << "a held key repeats";
  EXPECT_TRUE(press(1, false)) << "a held key is released";
  EXPECT_TRUE(press(100'000, true)) << "the freed place takes a new key";

  {
    auto gone = std::move(session);
  }
  auto items = agent_items();
  ASSERT_EQ(items.size(), 1u);
  ASSERT_NE(released_keys(items[0]), nullptr);
  EXPECT_EQ(released_keys(items[0])->size(), kMaxHeldKeys);
}

TEST_F(AgentHubTest, ADroppedReleaseKeepsTheKeyHeld) {
  auto session = hub_attach_session(hub_);
  attach_agent();
  agent_items();
  leave_free(2);
  ASSERT_TRUE(hub_to_agent(session, key(30, false, true)));
  // One slot left: the release is refused, so the key stays recorded.
  EXPECT_FALSE(hub_to_agent(session, key(30, false, false)));
  agent_items();
  {
    auto gone = std::move(session);
  }
  auto items = agent_items();
  ASSERT_EQ(items.size(), 1u);
  ASSERT_NE(released_keys(items[0]), nullptr);
  EXPECT_EQ(released_keys(items[0])->size(), 1u);
}

TEST_F(AgentHubTest, CongestedVideoWaitsForAKeyframeAndAsksOncePerEpisode) {
  attach_agent();
  auto session = hub_attach_session(hub_);
  agent_items();
  auto& rx = session.rx();
  // Leave 3 free slots in the session queue of 12.
  for (std::uint32_t i = 0; i < kSessionQueueCapacity - 3; ++i)
    hub_from_agent(*hub_, cursor(i));

  struct Step {
    const char* name;
    Envelope frame;
    std::size_t pop_before;  // items the viewer takes before the frame arrives
    bool forwarded;
    std::size_t keyframe_requests;
  };
  std::vector<Step> steps;
  steps.push_back({"3 free: dropped, now awaiting", video_frame(1, false), 0, false, 0});
  steps.push_back({"awaiting, 4 free: dropped, one request", video_frame(2, false), 1, false, 1});
  steps.push_back({"still awaiting: no second request", video_frame(3, false), 0, false, 0});
  steps.push_back({"keyframe with 4 free: forwarded", video_frame(4, true), 0, true, 0});
  steps.push_back({"back to normal", video_frame(5, false), 1, true, 0});
  steps.push_back({"new episode: 3 free again", video_frame(6, true), 0, false, 0});
  steps.push_back({"a keyframe ends it at once", video_frame(7, true), 1, true, 0});
  for (auto& step : steps) {
    SCOPED_TRACE(step.name);
    for (std::size_t i = 0; i < step.pop_before; ++i)
      ASSERT_TRUE(rx.try_recv());
    const std::size_t before = rx.size();
    hub_from_agent(*hub_, std::move(step.frame));
    EXPECT_EQ(rx.size() - before, step.forwarded ? 1u : 0u);
    EXPECT_EQ(count_keyframe_requests(agent_items()), step.keyframe_requests);
  }
}

TEST_F(AgentHubTest, KeyframeRequestWaitsForRoomInTheAgentQueue) {
  auto session = hub_attach_session(hub_);
  auto [tx, agent_rx] = runtime::make_queue<AgentOutbound>(kAgentQueueCapacity);
  auto filler = tx;
  hub_attach_agent(*hub_, std::move(tx));
  drain(agent_rx);
  for (std::size_t i = 1; i < kAgentQueueCapacity; ++i) {
    ASSERT_TRUE(filler.try_send(AgentOutbound{AgentOutbound::Message{Envelope{}}}));
  }
  for (std::uint32_t i = 0; i < kSessionQueueCapacity - 3; ++i)
    hub_from_agent(*hub_, cursor(i));
  hub_from_agent(*hub_, video_frame(1, false));  // congestion starts
  ASSERT_TRUE(session.rx().try_recv());
  hub_from_agent(*hub_, video_frame(2, false));  // agent queue has 1 free: no request
  ASSERT_TRUE(agent_rx.try_recv());
  hub_from_agent(*hub_, video_frame(3, false));  // now 2 free: the request goes out
  hub_from_agent(*hub_, video_frame(4, false));
  EXPECT_EQ(count_keyframe_requests(drain(agent_rx)), 1u);
}

TEST_F(AgentHubTest, AgentDetachNotifiesTheSessionAndForgetsEverything) {
  const auto connection = attach_agent();
  hub_from_agent(*hub_, display_list(1));
  hub_from_agent(*hub_, video_config(1280));
  auto session = hub_attach_session(hub_);
  drain(session.rx());
  ASSERT_TRUE(hub_to_agent(session, key(30, false, true)));
  ASSERT_TRUE(agent_attached(*hub_));

  hub_detach_agent(*hub_, connection);
  EXPECT_FALSE(agent_attached(*hub_));
  filler_.reset();
  agent_items();
  EXPECT_TRUE(ended(*agent_rx_));
  auto got = drain(session.rx());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<proto::Notice>(got[0].msg),
            (proto::Notice{proto::NoticeKind::SessionSwitching, "desktop session switching"}));
  EXPECT_FALSE(hub_to_agent(session, key(31, false, true)));

  // The held key was forgotten: a new agent never gets a release for it.
  attach_agent();
  agent_items();
  {
    auto gone = std::move(session);
  }
  EXPECT_TRUE(agent_items().empty());
  auto next = hub_attach_session(hub_);
  EXPECT_TRUE(drain(next.rx()).empty()) << "caches must be empty";
}

TEST_F(AgentHubTest, ALateDetachOfAnOlderConnectionLeavesTheNewerAgentAlone) {
  const auto older = attach_agent();
  auto older_rx = std::move(*agent_rx_);
  filler_.reset();
  const auto newer = attach_agent();
  EXPECT_NE(older, newer);
  EXPECT_TRUE(ended(older_rx)) << "the older connection's queue closes";
  hub_from_agent(*hub_, video_config(1280));
  auto session = hub_attach_session(hub_);
  drain(session.rx());

  hub_detach_agent(*hub_, older);
  EXPECT_TRUE(agent_attached(*hub_));
  EXPECT_TRUE(drain(session.rx()).empty()) << "no notice for a stale detach";
  EXPECT_TRUE(hub_to_agent(session, key(30, false, true)));

  hub_detach_agent(*hub_, newer);
  EXPECT_FALSE(agent_attached(*hub_));
}

TEST_F(AgentHubTest, ANewSessionDisplacesTheOldOne) {
  attach_agent();
  auto first = hub_attach_session(hub_);
  hub_from_agent(*hub_, cursor(1));
  ASSERT_TRUE(hub_to_agent(first, key(30, false, true)));
  agent_items();

  auto second = hub_attach_session(hub_);
  auto items = agent_items();
  ASSERT_EQ(items.size(), 2u);
  ASSERT_NE(released_keys(items[0]), nullptr) << "release first, then the keyframe request";
  EXPECT_EQ(released_keys(items[0])->at(0).scancode, 30u);
  EXPECT_TRUE(is_keyframe_request(items[1]));

  // The displaced queue drains what it had, then ends; its input is refused.
  EXPECT_EQ(drain(first.rx()).size(), 1u);
  EXPECT_TRUE(ended(first.rx()));
  EXPECT_FALSE(hub_to_agent(first, key(31, false, true)));

  // Dropping the displaced session touches nothing of the current one.
  ASSERT_TRUE(hub_to_agent(second, key(32, false, true)));
  {
    auto gone = std::move(first);
  }
  hub_from_agent(*hub_, cursor(2));
  EXPECT_EQ(drain(second.rx()).size(), 1u);
  agent_items();
  {
    auto gone = std::move(second);
  }
  items = agent_items();
  ASSERT_EQ(items.size(), 1u);
  ASSERT_NE(released_keys(items[0]), nullptr);
  EXPECT_EQ(released_keys(items[0])->at(0).scancode, 32u);
}

TEST_F(AgentHubTest, AfterTheCurrentSessionEndsAgentMessagesAreOnlyCached) {
  attach_agent();
  auto session = hub_attach_session(hub_);
  {
    auto gone = std::move(session);
  }
  hub_from_agent(*hub_, cursor(1));
  hub_from_agent(*hub_, video_config(640));
  auto next = hub_attach_session(hub_);
  auto got = drain(next.rx());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<proto::VideoConfig>(got[0].msg));
}

// Many threads at once: a new session always sees its replayed list and
// configuration before any other agent message, whatever the agent is doing.
TEST(AgentHubConcurrency, NothingOvertakesTheReplayOfANewSession) {
  constexpr int kAttaches = 300;
  auto hub = agent_hub_new();
  auto [tx, agent_rx] = runtime::make_queue<AgentOutbound>(kAgentQueueCapacity);
  hub_attach_agent(*hub, std::move(tx));
  hub_from_agent(*hub, display_list(1));
  hub_from_agent(*hub, video_config(1280));

  std::atomic<bool> done = false;
  std::thread agent([&] {
    for (std::uint32_t i = 0; !done; ++i) {
      hub_from_agent(*hub, i % 16 == 0 ? display_list(i) : cursor(i));
      hub_from_agent(*hub, i % 16 == 8 ? video_config(i) : video_frame(i, i % 4 == 0));
      while (agent_rx.try_recv()) {
      }
    }
  });
  std::thread other_viewer([&] {
    while (!done) {
      auto session = hub_attach_session(hub);
      (void)hub_to_agent(session, key(30, false, true));
    }
  });
  for (int i = 0; i < kAttaches; ++i) {
    auto session = hub_attach_session(hub);
    (void)hub_to_agent(session, key(31, false, true));
    auto first = session.rx().try_recv();
    auto second = session.rx().try_recv();
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(std::holds_alternative<proto::DisplayList>(first->msg));
    EXPECT_TRUE(std::holds_alternative<proto::VideoConfig>(second->msg));
  }
  done = true;
  agent.join();
  other_viewer.join();
}

}  // namespace
}  // namespace zentra::viewer
