#include "viewer/quic/quic_relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <string>
#include <vector>

#include "runtime/watch.hpp"
#include "support/captured_log.hpp"
#include "unit/viewer/quic/quic_fake_link.hpp"

namespace zentra::viewer {
namespace {

using proto::Envelope;
using testing::ScriptedViewer;
using zentra::testing::CapturedLog;

constexpr std::size_t kHubQueueCapacity = 12;

Envelope ping(std::uint64_t nonce, std::uint64_t sent = 0) {
  return Envelope{proto::Ping{nonce, sent}};
}
Envelope video(std::uint64_t sequence) {
  return Envelope{proto::VideoFrame{sequence, 0, sequence == 1, base::Bytes(16, 0xAB)}};
}
Envelope pairing_request(std::string label) {
  proto::AuthMessage auth;
  auth.step = proto::PairingRequest{std::move(label)};
  return Envelope{std::move(auth)};
}
Envelope granted(std::size_t id_size, std::size_t key_size) {
  proto::AuthMessage auth;
  auth.step = proto::PairingGrant{base::Bytes(id_size, 1), base::SecretBytes(key_size)};
  return Envelope{std::move(auth)};
}

// Lets every ready task run on the single-threaded test context.
asio::awaitable<void> settle() {
  for (int i = 0; i < 50; ++i)
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// One relay over a scripted viewer, with the hub side played by the test.
class RelayTest : public ::testing::Test {
 protected:
  RelayTest()
      : replies_(runtime::make_queue<Envelope>(kLocalReplyQueueCapacity)),
        hub_(runtime::make_queue<Envelope>(kHubQueueCapacity)),
        stop_(runtime::make_watch(false)) {}

  // Runs the relay and `script` together; the relay is stopped once the
  // script is done if it has not ended by itself.
  void run(std::function<asio::awaitable<void>()> script) {
    asio::io_context io;
    stream_ = viewer_->stream();
    RelayContext context{*stream_,
                         replies_.first,
                         replies_.second,
                         hub_.second,
                         [this](Envelope e) { to_agent_.push_back(std::move(e)); },
                         [this](std::string_view label) {
                           labels_.emplace_back(label);
                           return granted(16, 32);
                         },
                         sas_,
                         log_.logger(),
                         stop_.second};
    asio::co_spawn(io, viewer_control_loop(std::move(context)), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      relay_ended_ = true;
    });
    asio::co_spawn(io, script(), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      if (!relay_ended_) stop_.first.send(true);
    });
    io.run();
    ASSERT_TRUE(relay_ended_);
  }

  void hub_sends(Envelope e) { ASSERT_TRUE(hub_.first.try_send(std::move(e)).has_value()); }

  std::shared_ptr<ScriptedViewer> viewer_ = ScriptedViewer::create();
  std::unique_ptr<QuicControlStream> stream_;
  std::pair<runtime::QueueSender<Envelope>, runtime::QueueReceiver<Envelope>> replies_;
  std::pair<runtime::QueueSender<Envelope>, runtime::QueueReceiver<Envelope>> hub_;
  std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> stop_;
  std::vector<Envelope> to_agent_;
  std::vector<std::string> labels_;
  platform::SasCallback sas_;
  CapturedLog log_;
  bool relay_ended_ = false;
};

TEST_F(RelayTest, PongOvertakesVideoWaitingInTheHubQueue) {
  run([&]() -> asio::awaitable<void> {
    viewer_->close_write_gate();
    for (std::uint64_t seq = 1; seq <= 3; ++seq)
      hub_sends(video(seq));
    co_await settle();  // frame 1 is now being written
    viewer_->sends(ping(7, 123));
    co_await settle();
    viewer_->open_write_gate();
    co_await settle();
  });
  const auto& out = viewer_->written();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(std::get<proto::VideoFrame>(out[0].msg).sequence, 1u);
  EXPECT_EQ(out[1], (Envelope{proto::Pong{7, 123}}));
  EXPECT_EQ(std::get<proto::VideoFrame>(out[2].msg).sequence, 2u);
  EXPECT_EQ(std::get<proto::VideoFrame>(out[3].msg).sequence, 3u);
}

TEST_F(RelayTest, RepliesBeyondEightPendingAreDroppedAndTheRelayGoesOn) {
  run([&]() -> asio::awaitable<void> {
    viewer_->close_write_gate();
    hub_sends(video(1));
    co_await settle();  // a large frame in flight
    for (std::uint64_t nonce = 1; nonce <= 11; ++nonce)
      viewer_->sends(ping(nonce));
    co_await settle();
    viewer_->open_write_gate();
    co_await settle();
    viewer_->sends(ping(99));
    co_await settle();
  });
  std::vector<std::uint64_t> nonces;
  for (const auto& e : viewer_->written()) {
    if (const auto* pong = std::get_if<proto::Pong>(&e.msg)) nonces.push_back(pong->nonce);
  }
  EXPECT_EQ(nonces, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 99}));
}

TEST_F(RelayTest, PairingGrantIsQueuedEvenWhenTheReplyQueueIsFull) {
  // The grant may already be saved when its reply is queued, so it must wait
  // for room rather than be dropped like a pong.
  run([&]() -> asio::awaitable<void> {
    viewer_->close_write_gate();
    hub_sends(video(1));
    co_await settle();
    for (std::uint64_t nonce = 1; nonce <= 8; ++nonce)
      viewer_->sends(ping(nonce));
    viewer_->sends(pairing_request("office laptop"));
    co_await settle();
    viewer_->open_write_gate();
    co_await settle();
  });
  EXPECT_EQ(labels_, (std::vector<std::string>{"office laptop"}));
  const auto& out = viewer_->written();
  ASSERT_EQ(out.size(), 10u);  // the frame, eight pongs, the grant
  const auto& auth = std::get<proto::AuthMessage>(out.back().msg);
  ASSERT_NE(auth.pairing_grant(), nullptr);
  EXPECT_EQ(auth.pairing_grant()->pairing_id.size(), 16u);
  EXPECT_EQ(auth.pairing_grant()->pairing_key.size(), 32u);
}

TEST_F(RelayTest, HostAnsweredAndForwardedMessages) {
  // Only a pairing request, the secure attention sequence, pings, a Bye and
  // an empty envelope stay with the host; everything else goes to the agent.
  std::vector<Envelope> forwarded;
  forwarded.push_back(Envelope{proto::Hello{}});
  forwarded.push_back(Envelope{proto::Pong{1, 2}});
  forwarded.push_back(Envelope{proto::AuthMessage{proto::AuthMessage::Spake{{1, 2}}}});
  forwarded.push_back(Envelope{proto::AuthMessage{}});
  forwarded.push_back(Envelope{proto::SpecialAction{0}});
  forwarded.push_back(Envelope{proto::SpecialAction{2}});
  forwarded.push_back(Envelope{proto::PointerEvent{1, 10, 20, 0, false, 0, 0}});
  forwarded.push_back(Envelope{proto::KeyEvent{30, false, true, 0, ""}});
  forwarded.push_back(Envelope{proto::KeyframeRequest{5}});
  int sas_calls = 0;
  sas_ = [&]() -> std::expected<void, platform::SasError> {
    ++sas_calls;
    return {};
  };
  run([&]() -> asio::awaitable<void> {
    for (const auto& e : forwarded) {
      viewer_->sends(proto::clone_envelope(e));
      viewer_->sends(Envelope{});
      viewer_->sends(Envelope{proto::SpecialAction{proto::SpecialActionKind::SecureAttention}});
    }
    co_await settle();
  });
  ASSERT_EQ(to_agent_.size(), forwarded.size());
  for (std::size_t i = 0; i < forwarded.size(); ++i)
    EXPECT_EQ(to_agent_[i], forwarded[i]) << i;
  EXPECT_EQ(sas_calls, static_cast<int>(forwarded.size()));
  EXPECT_TRUE(viewer_->written().empty());
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(RelayTest, FailedSecureAttentionIsLoggedAndTheSessionGoesOn) {
  sas_ = []() -> std::expected<void, platform::SasError> {
    return std::unexpected(platform::SasError("SendSAS not found in sas.dll"));
  };
  run([&]() -> asio::awaitable<void> {
    viewer_->sends(Envelope{proto::SpecialAction{proto::SpecialActionKind::SecureAttention}});
    viewer_->sends(ping(3));
    co_await settle();
  });
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{"quic: send_sas failed: SendSAS not found in sas.dll"}));
  ASSERT_EQ(viewer_->written().size(), 1u);
  EXPECT_TRUE(to_agent_.empty());
}

TEST_F(RelayTest, DisplacedSessionDrainsItsQueueThenSaysByeWithReasonTwo) {
  run([&]() -> asio::awaitable<void> {
    hub_sends(video(1));
    hub_sends(video(2));
    // The hub drops the only sender when a newer session attaches.
    auto dropped = std::move(hub_.first);
    co_await settle();
  });
  const auto& out = viewer_->written();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2], (Envelope{proto::Bye{proto::ByeReason::Displaced, {}}}));
  EXPECT_TRUE(viewer_->finished());
  EXPECT_EQ(viewer_->finish_timeout(), kFinishStreamTimeout);
}

// Every other way the relay ends sends nothing and does not finish the stream.
struct QuietEnd {
  const char* name;
  std::function<void(RelayTest&, ScriptedViewer&, runtime::WatchSender<bool>&)> cause;
};

class RelayQuietEndTest : public RelayTest, public ::testing::WithParamInterface<QuietEnd> {};

TEST_P(RelayQuietEndTest, EndsWithoutWritingAnything) {
  run([&]() -> asio::awaitable<void> {
    GetParam().cause(*this, *viewer_, stop_.first);
    co_await settle();
    // Ended by itself: the script's fallback stop was not needed.
    EXPECT_TRUE(relay_ended_);
  });
  EXPECT_TRUE(viewer_->written().empty());
  EXPECT_FALSE(viewer_->finished());
  EXPECT_TRUE(log_.messages().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Causes, RelayQuietEndTest,
    ::testing::Values(
        QuietEnd{"ViewerBye", [](RelayTest&, ScriptedViewer& v,
                                 auto&) { v.sends(Envelope{proto::Bye{0, {}}}); }},
        QuietEnd{"StreamEnded", [](RelayTest&, ScriptedViewer& v, auto&) { v.finishes(); }},
        QuietEnd{"ReadError",
                 [](RelayTest&, ScriptedViewer& v, auto&) { v.read_fails("stream read: reset"); }},
        QuietEnd{"CycleStopped", [](RelayTest&, ScriptedViewer&, auto& stop) { stop.send(true); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayTest, WriteErrorEndsTheRelay) {
  run([&]() -> asio::awaitable<void> {
    viewer_->fail_writes();
    hub_sends(video(1));
    co_await settle();
    EXPECT_TRUE(relay_ended_);
  });
  EXPECT_EQ(viewer_->write_attempts(), 1u);
  EXPECT_FALSE(viewer_->finished());
}

}  // namespace
}  // namespace zentra::viewer
