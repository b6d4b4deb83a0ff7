#include "viewer/web/web_warm_up.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <thread>

#include "support/async.hpp"
#include "support/browser_offer.hpp"
#include "viewer/web/web_peer.hpp"
#include "viewer/web/web_sdp.hpp"

namespace zentra::viewer {
namespace {

// Answers the browser's offer on loopback and closes the peer; the answer's
// error text, or nothing.
std::optional<std::string> answer_once() {
  return testing::run_async([]() -> asio::awaitable<std::optional<std::string>> {
    WebPeerOptions options;
    options.local_addresses = {"127.0.0.1"};
    auto peer = WebPeer::create(co_await asio::this_coro::executor, options);
    if (!peer) co_return peer.error().message();
    const std::string offer = testing::kBrowserOffer;
    auto answer = co_await (*peer)->answer(offer, sdp_fingerprint(offer).value());
    co_await (*peer)->close();
    if (!answer) co_return answer.error().message();
    if (answer->sdp.find("a=candidate:") == std::string::npos) co_return "no candidate";
    co_return std::nullopt;
  }());
}

// The warm-up runs in the background while invitations may already arrive:
// several at once, next to a session being set up, and again afterwards,
// every one must succeed and leave the sessions' answers intact.
TEST(WebWarmUp, RunsRepeatedlyAndAlongsideASessionSetup) {
  constexpr std::size_t kConcurrent = 3;
  std::array<std::expected<void, base::TextError>, kConcurrent> results;
  {
    std::array<std::jthread, kConcurrent> threads;
    for (std::size_t i = 0; i < kConcurrent; ++i) {
      threads[i] = std::jthread([&results, i] { results[i] = warm_up_web_stack(); });
    }
    const auto background = WebWarmUp::start();
    EXPECT_EQ(answer_once(), std::nullopt);
  }
  for (const auto& result : results) {
    EXPECT_TRUE(result.has_value()) << result.error().message();
  }
  auto again = warm_up_web_stack();
  EXPECT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(answer_once(), std::nullopt);
}

}  // namespace
}  // namespace zentra::viewer
