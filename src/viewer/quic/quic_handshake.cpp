#include "viewer/quic/quic_handshake.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <utility>
#include <variant>

#include "runtime/deadline.hpp"
#include "runtime/log_excerpt.hpp"
#include "runtime/select.hpp"
#include "runtime/signals.hpp"
#include "viewer/pin_handshake.hpp"

namespace zentra::viewer {
namespace {

using proto::Envelope;
using RecvResult = std::expected<std::optional<Envelope>, LinkError>;

// The cycle stopped while the viewer was authenticating; the same reason
// covers storage failures.
constexpr std::int32_t kByeHostStopped = proto::ByeReason::StorageError;
constexpr std::int32_t kByeUnusableOutcome = proto::ByeReason::ProtocolError;

// One handshake read bounded by a deadline. A complete message wins over the
// deadline: the deadline counts only while no message is there.
class RecvBefore {
 public:
  // Empty when the deadline passed first.
  using Output = std::optional<RecvResult>;
  RecvBefore(QuicControlStream& stream, std::chrono::steady_clock::duration limit)
      : recv_(stream.recv_message()), deadline_(runtime::sleep_branch(limit)) {}

  std::optional<Output> poll() {
    if (auto received = recv_.poll()) return Output(std::move(*received));
    if (deadline_.poll()) return Output();
    return std::nullopt;
  }
  void arm(const runtime::WakerPtr& waker) {
    recv_.arm(waker);
    deadline_.arm(waker);
  }

 private:
  runtime::AwaitBranch<RecvResult> recv_;
  runtime::SleepBranch deadline_;
};

// Why a QUIC handshake ended on the channel's side; each is answered once the
// handshake loop has returned.
struct HandshakeBreak {
  enum class Kind { stopped, timed_out, read_failed, viewer_left, write_failed };
  Kind kind;
  LinkError link{std::string()};
};

// The control stream as the handshake's channel: each message within its own
// limit from the last replies written, while the cycle's stop is watched.
class QuicHandshakeChannel final : public PinHandshakeChannel<HandshakeBreak> {
 public:
  QuicHandshakeChannel(QuicControlStream& stream, const QuicSessionShared& shared,
                       NetworkStopWatch& stop, const std::string& viewer_id)
      : stream_(stream), shared_(shared), stop_(stop), viewer_id_(viewer_id) {}

  asio::awaitable<std::expected<Envelope, HandshakeBreak>> receive() override {
    using Kind = HandshakeBreak::Kind;
    auto event = co_await runtime::select(RecvBefore(stream_, shared_.timings.handshake_read),
                                          runtime::stop_branch(stop_));
    if (std::holds_alternative<runtime::Stopped>(event)) {
      co_return std::unexpected(HandshakeBreak{Kind::stopped});
    }
    std::optional<RecvResult>& received = std::get<std::optional<RecvResult>>(event);
    if (!received) co_return std::unexpected(HandshakeBreak{Kind::timed_out});
    if (!*received) {
      co_return std::unexpected(HandshakeBreak{Kind::read_failed, std::move(received->error())});
    }
    if (!received->value()) co_return std::unexpected(HandshakeBreak{Kind::viewer_left});
    co_return std::move(*received->value());
  }

  asio::awaitable<std::expected<void, HandshakeBreak>> send(const Envelope& reply) override {
    auto written = co_await stream_.send_message(reply);
    if (!written) {
      co_return std::unexpected(
          HandshakeBreak{HandshakeBreak::Kind::write_failed, std::move(written.error())});
    }
    co_return std::expected<void, HandshakeBreak>();
  }

  void refusing(const session::AuthError& error) override {
    runtime::log_line(shared_.logger,
                      "quic: handshake failed for viewer=" + runtime::log_excerpt(viewer_id_) +
                          ": " + session::auth_error_debug(error));
  }

 private:
  QuicControlStream& stream_;
  const QuicSessionShared& shared_;
  NetworkStopWatch& stop_;
  const std::string& viewer_id_;
};

// Ends the session the way its handshake stopped.
asio::awaitable<void> answer_stop(const PinHandshakeStop<HandshakeBreak>& stop,
                                  QuicControlStream& stream, const QuicSessionShared& shared) {
  using Stop = PinHandshakeStop<HandshakeBreak>;
  if (std::holds_alternative<Stop::Refused>(stop.reason)) {
    // The refusal's replies are written (a write error is ignored); the viewer
    // gets the time to read them.
    co_await stream.finish_stream(shared.timings.finish);
    co_return;
  }
  if (std::holds_alternative<Stop::SupportCode>(stop.reason)) {
    // No QUIC session configures a support code, so the outcome is unusable.
    co_await send_bye_and_close(kByeUnusableOutcome, stream, shared.timings.finish);
    co_return;
  }
  const HandshakeBreak& broke = std::get<Stop::ChannelEnded>(stop.reason).error;
  switch (broke.kind) {
    case HandshakeBreak::Kind::stopped:
      co_await send_bye_and_close(kByeHostStopped, stream, shared.timings.finish);
      break;
    case HandshakeBreak::Kind::timed_out:
      runtime::log_str(shared.logger, "quic: handshake timed out");
      break;
    case HandshakeBreak::Kind::read_failed:
      runtime::log_line(shared.logger, "quic: handshake read error: " +
                                           runtime::log_excerpt(broke.link.message()));
      break;
    case HandshakeBreak::Kind::viewer_left:  // between frames
    case HandshakeBreak::Kind::write_failed:
      break;
  }
}

}  // namespace

asio::awaitable<std::optional<session::SessionInfo>> authenticate_quic_viewer(
    QuicControlStream& stream, const QuicSessionShared& shared, NetworkStopWatch& stop,
    const std::string& viewer_id, session::HandshakeConfig config) {
  QuicHandshakeChannel channel(stream, shared, stop, viewer_id);
  auto authenticated = co_await run_pin_handshake(channel, *shared.store, std::move(config));
  if (authenticated) co_return std::move(*authenticated);
  co_await answer_stop(authenticated.error(), stream, shared);
  co_return std::nullopt;
}

}  // namespace zentra::viewer
