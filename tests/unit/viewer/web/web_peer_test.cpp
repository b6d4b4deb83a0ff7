#include "viewer/web/web_peer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>

#include "runtime/deadline.hpp"
#include "runtime/select.hpp"
#include "support/async.hpp"

namespace zentra::viewer {
namespace {

using namespace std::chrono_literals;

// The stack gives up on a silent relay after about 2.5 s; a limit well below
// that shows in the answer time, beyond what the same setup takes without
// a relay.
constexpr std::chrono::milliseconds kGatheringLimit{200};
constexpr std::chrono::milliseconds kSetupAllowance{1500};

constexpr char kPrint[] =
    "46:8D:A0:B3:FA:0F:F4:CE:FF:3C:6D:27:AD:BB:FF:16:A6:DB:46:89:C7:C8:D6:85:46:ED:33:CD:12:A1:C7:"
    "31";

// The offer a browser makes for the viewer: a receive-only video section
// with several H.264 entries, and the data channel.
constexpr char kTrackFormat[] =
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
// The retransmission entry browsers offer for the H.264 entry 108.
constexpr char kRtxFor108[] = "a=rtpmap:109 rtx/90000\r\na=fmtp:109 apt=108\r\n";

std::string browser_offer(const std::string& h264_format = kTrackFormat,
                          const std::string& rtx = "") {
  const std::string print = std::string("a=fingerprint:sha-256 ") + kPrint + "\r\n";
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 96 102 108" +
         std::string(rtx.empty() ? "" : " 109") +
         "\r\nc=IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:WqWV\r\na=ice-pwd:U23IoyskMDEN/L13gwr/H7Gq\r\n" +
         print +
         "a=setup:actpass\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\n"
         "a=rtpmap:96 VP8/90000\r\n"
         "a=rtpmap:102 H264/90000\r\n"
         "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
         "a=rtpmap:108 H264/90000\r\na=rtcp-fb:108 nack\r\na=rtcp-fb:108 nack pli\r\n"
         "a=fmtp:108 " +
         h264_format + "\r\n" + rtx +
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:WqWV\r\na=ice-pwd:U23IoyskMDEN/L13gwr/H7Gq\r\n" +
         print + "a=setup:actpass\r\na=mid:1\r\na=sctp-port:5000\r\n";
}

struct Answered {
  std::expected<WebAnswer, base::TextError> answer;
  std::chrono::steady_clock::duration took{};
};

Answered answer_offer(std::string offer, WebPeerOptions options) {
  return testing::run_async([&]() -> asio::awaitable<Answered> {
    auto peer = WebPeer::create(co_await asio::this_coro::executor, options);
    if (!peer) co_return Answered{std::unexpected(peer.error())};
    const auto fingerprint = sdp_fingerprint(offer);
    const auto start = std::chrono::steady_clock::now();
    auto answer = co_await (*peer)->answer(offer, fingerprint.value());
    const auto took = std::chrono::steady_clock::now() - start;
    co_await (*peer)->close();
    base::Bytes sample{0, 0, 0, 1, 0x65};
    auto written = co_await (*peer)->write_sample(std::move(sample), 1000);
    EXPECT_EQ(written.error().message(), "the video track is closed");
    co_return Answered{std::move(answer), took};
  }());
}

WebPeerOptions loopback() {
  WebPeerOptions options;
  options.local_addresses = {"127.0.0.1"};
  return options;
}

TEST(WebPeer, AnswersWithTheScreenTrackItsCandidatesAndItsFingerprint) {
  auto got = answer_offer(browser_offer(), loopback());
  ASSERT_TRUE(got.answer.has_value()) << got.answer.error().message();
  const std::string& sdp = got.answer->sdp;
  for (const char* want :
       {"m=video 9 UDP/TLS/RTP/SAVPF 108", "a=rtpmap:108 H264/90000\r\n",
        "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;"
        "profile-level-id=42e01f\r\n",
        "a=rtcp-fb:108 nack pli\r\n", "a=rtcp-fb:108 ccm fir\r\n", "a=msid:desktop screen\r\n",
        "a=sendonly\r\n", "m=application ", "a=candidate:", "127.0.0.1"}) {
    EXPECT_NE(sdp.find(want), std::string::npos) << "missing " << want << " in\n" << sdp;
  }
  EXPECT_EQ(sdp.find("webrtctransceiver"), std::string::npos);
  auto stated = sdp_fingerprint(sdp);
  ASSERT_TRUE(stated.has_value()) << stated.error().message();
  EXPECT_EQ(*stated, got.answer->fingerprint);
  EXPECT_NE(got.answer->fingerprint, sdp_fingerprint(browser_offer()).value());
}

TEST(WebPeer, AdvertisesNackOnlyWhereItCanRetransmit) {
  // With the offer's RTX entry the answer takes it up, names the RTX stream
  // with the video's and keeps NACK; without one a NACK could never be
  // answered, so the browser must ask for a keyframe instead.
  auto with_rtx = answer_offer(browser_offer(kTrackFormat, kRtxFor108), loopback());
  ASSERT_TRUE(with_rtx.answer.has_value()) << with_rtx.answer.error().message();
  const std::string& sdp = with_rtx.answer->sdp;
  for (const char* want : {"m=video 9 UDP/TLS/RTP/SAVPF 108 109\r\n", "a=rtcp-fb:108 nack\r\n",
                           "a=rtcp-fb:108 nack pli\r\n", "a=rtpmap:109 rtx/90000\r\n",
                           "a=fmtp:109 apt=108\r\n", "a=ssrc-group:FID "}) {
    EXPECT_NE(sdp.find(want), std::string::npos) << "missing " << want << " in\n" << sdp;
  }
  EXPECT_EQ(sdp.find("webrtctransceiver"), std::string::npos) << sdp;

  auto without = answer_offer(browser_offer(), loopback());
  ASSERT_TRUE(without.answer.has_value()) << without.answer.error().message();
  EXPECT_EQ(without.answer->sdp.find("a=rtcp-fb:108 nack\r\n"), std::string::npos)
      << without.answer->sdp;
  EXPECT_EQ(without.answer->sdp.find("rtx/"), std::string::npos) << without.answer->sdp;
  EXPECT_NE(without.answer->sdp.find("a=rtcp-fb:108 nack pli\r\n"), std::string::npos);
}

TEST(WebPeer, RefusesOffersWithoutTheTracksFormat) {
  auto got = answer_offer(
      browser_offer("level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f"),
      loopback());
  ASSERT_FALSE(got.answer.has_value());
  EXPECT_EQ(got.answer.error().message(),
            "offer has no H.264 entry with the host's format parameters");
}

TEST(WebPeer, AnUnusableIceServerFailsTheSetup) {
  WebPeerOptions options = loopback();
  options.ice_servers = {{{"stun:127.0.0.1:3478"}, "", ""}, {{"ftp://relay"}, "u", "p"}};
  auto got = answer_offer(browser_offer(), options);
  ASSERT_FALSE(got.answer.has_value());
  EXPECT_EQ(got.answer.error().message(), "unsupported ICE server URL: ftp://relay");
}

TEST(WebPeer, ASilentTurnServerDoesNotHoldTheAnswerBeyondTheLimit) {
  // A relay that takes the connection and never answers its allocation.
  asio::io_context silent;
  asio::ip::tcp::acceptor relay(silent, {asio::ip::make_address("127.0.0.1"), 0});
  WebPeerOptions options = loopback();
  options.ice_servers = {
      {{"turn:127.0.0.1:" + std::to_string(relay.local_endpoint().port()) + "?transport=tcp"},
       "user",
       "secret"}};
  options.gathering_limit = kGatheringLimit;
  // The same setup without a relay, measured here, so that a slow machine
  // widens the bound instead of failing it.
  const auto baseline = answer_offer(browser_offer(), loopback());
  ASSERT_TRUE(baseline.answer.has_value()) << baseline.answer.error().message();
  auto got = answer_offer(browser_offer(), options);
  ASSERT_TRUE(got.answer.has_value()) << got.answer.error().message();
  EXPECT_NE(got.answer->sdp.find("a=candidate:"), std::string::npos)
      << "the host candidates gathered so far go out";
  EXPECT_GE(got.took, kGatheringLimit);
  EXPECT_LT(got.took, baseline.took + kGatheringLimit + kSetupAllowance);
}

TEST(WebPeer, AWriterIsHeldUpWhileTheTrackHoldsTooMuchUnsentVideo) {
  // No browser ever connects, so nothing leaves the track: after a bounded
  // amount of video the writer must wait instead of the track queueing on.
  constexpr std::size_t kSampleBytes = 256 * 1024;
  constexpr int kSamples = 64;  // 16 MiB, far beyond what the track may hold
  const int written = testing::run_async([&]() -> asio::awaitable<int> {
    auto peer = WebPeer::create(co_await asio::this_coro::executor, loopback());
    EXPECT_TRUE(peer.has_value());
    const auto fingerprint = sdp_fingerprint(browser_offer());
    auto answer = co_await (*peer)->answer(browser_offer(), fingerprint.value());
    EXPECT_TRUE(answer.has_value());
    // The losing branch is cancelled, not waited for: the writer owns its
    // peer, so that it may resume after this test's frame is gone.
    auto writer = [](std::shared_ptr<WebPeer> target) -> asio::awaitable<int> {
      int count = 0;
      for (; count < kSamples; ++count) {
        base::Bytes sample(kSampleBytes, 0);
        sample[3] = 1;
        auto result = co_await target->write_sample(std::move(sample), 33'333);
        if (!result) break;
      }
      co_return count;
    };
    runtime::AwaitBranch<int> writing(writer(*peer));
    auto limit = runtime::sleep_branch(1s);
    auto outcome = co_await runtime::select(std::move(writing), std::move(limit));
    const int* done = std::get_if<int>(&outcome);
    co_await (*peer)->close();
    co_return done ? *done : -1;
  }());
  EXPECT_EQ(written, -1) << "all samples were taken although none could leave";
}

}  // namespace
}  // namespace zentra::viewer
