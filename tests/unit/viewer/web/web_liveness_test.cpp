#include "viewer/web/web_liveness.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <vector>

#include "support/virtual_clock.hpp"
#include "unit/viewer/web/web_fakes.hpp"

namespace zentra::viewer {
namespace {

using namespace std::chrono_literals;

TEST(PeerLiveness, ProductLimitEndsAVanishedSessionWellWithinThirtySeconds) {
  EXPECT_EQ(kPeerSilenceLimit, 15000ms);
  const PeerLiveness liveness(kPeerSilenceLimit);
  EXPECT_EQ(liveness.poll_interval(), 1500ms);
  EXPECT_LT(kPeerSilenceLimit + liveness.poll_interval(), 30s);
}

TEST(PeerLiveness, SilenceCountsFromTheLastPacketSeen) {
  constexpr auto kLimit = 10s;
  // Each step: the time of a look, whether packets came in before it, and
  // what the look must say.
  struct Look {
    runtime::Duration at;
    bool traffic_before;
    bool silent;
  };
  const struct {
    const char* name;
    std::vector<Look> looks;
  } cases[] = {
      {"nothing ever comes in", {{9s, false, false}, {10s, false, true}}},
      {"steady traffic", {{9s, true, false}, {18s, true, false}, {27s, true, false}}},
      {"traffic stops", {{5s, true, false}, {14s, false, false}, {15s, false, true}}},
      {"traffic comes back just in time",
       {{9s, false, false}, {9900ms, true, false}, {19s, false, false}, {20s, false, true}}},
  };
  for (const auto& c : cases) {
    PeerLiveness liveness(kLimit);
    const runtime::TimePoint start{};
    // What came in before the watch started does not count.
    liveness.heard();
    liveness.start(start);
    for (const Look& look : c.looks) {
      if (look.traffic_before) liveness.heard();
      EXPECT_EQ(liveness.silent(start + look.at), look.silent)
          << c.name << " at " << std::chrono::duration_cast<std::chrono::milliseconds>(look.at);
    }
  }
}

TEST(PeerLiveness, AShortLimitIsStillLookedAt) {
  EXPECT_GT(PeerLiveness(0ms).poll_interval(), runtime::Duration::zero());
  EXPECT_EQ(PeerLiveness(2000ms).poll_interval(), 200ms);
}

// The watch a peer runs once connected, on the runtime's clock: packets keep
// it waiting, silence for the limit ends it with true, the peer's end ends
// it with false.
TEST(UntilSilent, EndsOnSilenceOrThePeersEndAndNotWhilePacketsComeIn) {
  constexpr auto kLimit = 10s;
  const struct {
    const char* name;
    bool peer_ends;
    bool want;
  } cases[] = {{"falls silent", false, true}, {"peer ends", true, false}};
  for (const auto& c : cases) {
    zentra::testing::VirtualClock clock;
    asio::io_context context;
    auto liveness = std::make_shared<PeerLiveness>(kLimit);
    liveness->start(runtime::now());
    bool over = false;
    std::optional<bool> ended;
    asio::co_spawn(
        context,
        [](auto liveness, bool& over, std::optional<bool>& out) -> asio::awaitable<void> {
          out = co_await until_silent(std::move(liveness), [&over] { return over; });
        }(liveness, over, ended),
        asio::detached);
    // Three limits' worth of time with a packet in every look.
    for (int look = 0; look < 3 * kSilenceLooksPerLimit; ++look) {
      testing::drive(context);
      liveness->heard();
      clock.advance(liveness->poll_interval());
    }
    testing::drive(context);
    EXPECT_FALSE(ended.has_value()) << c.name << ": ended while packets came in";

    over = c.peer_ends;
    for (int look = 0; look <= kSilenceLooksPerLimit && !ended; ++look) {
      clock.advance(liveness->poll_interval());
      testing::drive(context);
    }
    ASSERT_TRUE(ended.has_value()) << c.name;
    EXPECT_EQ(*ended, c.want) << c.name;
  }
}

}  // namespace
}  // namespace zentra::viewer
