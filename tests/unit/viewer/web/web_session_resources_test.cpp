// What a browser session costs the process once it is over: a peer that was
// answered and closed, or an invitation nobody takes up (a valid offer with
// no browser behind it), must give back every descriptor and thread its peer
// connection took, or a host that runs for months runs out of them.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>

#include "support/async.hpp"
#include "support/browser_offer.hpp"
#include "unit/viewer/host_state_fixture.hpp"
#include "viewer/web/session_slots.hpp"
#include "viewer/web/web_peer.hpp"
#include "viewer/web/web_sdp.hpp"
#include "viewer/web/web_session.hpp"

namespace zentra::viewer {
namespace {

using namespace std::chrono_literals;

// Enough sessions that a leak of one descriptor or thread each stands far
// above what the libraries set up once (a thread pool's idle workers, a
// shared socket) and is excused by the slack.
constexpr int kSessions = 24;
constexpr std::size_t kDescriptorSlack = 4;
constexpr std::size_t kThreadSlack = 3;
// The stack ends its streaming threads while the pipeline stops, but a few of
// its pooled helpers may leave a moment later.
constexpr auto kSettleLimit = 10s;
constexpr auto kSettlePoll = 50ms;

std::size_t entries(const char* folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
    ++count;
  return count;
}

struct Held {
  std::size_t descriptors;
  std::size_t threads;
};

Held held_now() {
  return Held{entries("/proc/self/fd"), entries("/proc/self/task")};
}

// Waits, within the settle limit, until no more than `limit` is held.
Held settle_to(Held limit) {
  const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
  Held now = held_now();
  while ((now.descriptors > limit.descriptors || now.threads > limit.threads) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kSettlePoll);
    now = held_now();
  }
  return now;
}

// Answers `count` offers with bare peers, each closed once answered.
void answer_and_close(int count) {
  for (int i = 0; i < count; ++i) {
    zentra::testing::run_async([]() -> asio::awaitable<void> {
      WebPeerOptions options;
      options.local_addresses = {"127.0.0.1"};
      auto peer = WebPeer::create(co_await asio::this_coro::executor, options);
      EXPECT_TRUE(peer.has_value());
      if (!peer) co_return;
      const std::string offer = zentra::testing::kBrowserOffer;
      auto answer = co_await (*peer)->answer(offer, sdp_fingerprint(offer).value());
      EXPECT_TRUE(answer.has_value()) << answer.error().message();
      co_await (*peer)->close();
    }());
  }
}

// Runs `count` invitations one after another through the real setup, each
// answered and then never connected, until its session has ended and its
// slot is back.
void abandon_invitations(int count) {
  auto slots = make_session_slots();
  auto [stop_tx, stop_rx] = runtime::make_watch(false);
  testing::HostStateFixture store;
  WebSessionOptions options;
  options.local_addresses = {"127.0.0.1"};
  options.limits.connect = 100ms;
  for (int i = 0; i < count; ++i) {
    asio::io_context context;
    zentra::testing::run_async(context, [&]() -> asio::awaitable<void> {
      auto permit = slots->try_acquire();
      EXPECT_TRUE(permit.has_value());
      if (!permit) co_return;
      auto answer =
          co_await start_web_session(zentra::testing::kBrowserOffer, {}, store.handle(),
                                     agent_hub_new(), stop_rx, std::move(*permit), options);
      EXPECT_TRUE(answer.has_value()) << answer.error().message();
    }());
    ASSERT_EQ(slots->available(), kSessionSlotCount) << "invitation " << i;
  }
}

TEST(WebSessionResources, EndedPeersAndInvitationsGiveBackEveryDescriptorAndThread) {
  const struct {
    const char* name;
    void (*run)(int count);
  } cases[] = {
      {"peers answered and closed", answer_and_close},
      {"invitations abandoned after the answer", abandon_invitations},
  };
  for (const auto& c : cases) {
    // The first one makes what the libraries keep for the process.
    c.run(1);
    const Held start = settle_to(held_now());

    c.run(kSessions);
    const Held after =
        settle_to(Held{start.descriptors + kDescriptorSlack, start.threads + kThreadSlack});
    EXPECT_LE(after.descriptors, start.descriptors + kDescriptorSlack)
        << c.name << ": " << start.descriptors << " descriptors before, " << after.descriptors
        << " after " << kSessions;
    EXPECT_LE(after.threads, start.threads + kThreadSlack)
        << c.name << ": " << start.threads << " threads before, " << after.threads << " after "
        << kSessions;
  }
}

}  // namespace
}  // namespace zentra::viewer
