#include "viewer/quic/quic_session.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "runtime/deadline.hpp"
#include "runtime/queue.hpp"
#include "runtime/select.hpp"
#include "runtime/signals.hpp"
#include "session/handshake.hpp"
#include "viewer/host_identity.hpp"
#include "viewer/quic/quic_relay.hpp"

namespace zentra::viewer {
namespace {

using proto::Envelope;
using RecvResult = std::expected<std::optional<Envelope>, LinkError>;
using StreamResult = std::expected<std::unique_ptr<QuicControlStream>, LinkError>;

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

asio::awaitable<std::unique_ptr<QuicControlStream>> accept_control_stream(
    QuicViewerConnection& connection, const QuicSessionShared& shared) {
  auto event = co_await runtime::select(
      runtime::AwaitBranch<StreamResult>(connection.accept_control_stream()),
      runtime::sleep_branch(shared.timings.control_stream_wait));
  if (std::holds_alternative<runtime::Elapsed>(event)) {
    runtime::log_str(shared.logger, "quic: viewer did not open control stream");
    co_return nullptr;
  }
  StreamResult& stream = std::get<StreamResult>(event);
  if (!stream) {
    runtime::log_line(shared.logger, "quic: accept_control failed: " + stream.error().message());
    co_return nullptr;
  }
  co_return std::move(*stream);
}

session::HandshakeConfig handshake_config(HostIdentity identity, const std::string& viewer_id,
                                          const session::ChannelBinding& binding) {
  session::HandshakeConfig config;
  config.host_device_id = std::move(identity.device_id);
  config.host_display_name = std::move(identity.display_name);
  config.host_version = std::string(session::kHandshakeHostVersion);
  config.expected_viewer_device_id = viewer_id;
  config.pin_verifier = std::move(identity.pin_verifier);
  config.binding = binding;
  return config;
}

// Drives the handshake; the viewer's session facts once it is authenticated,
// nothing when the session is over.
asio::awaitable<std::optional<session::SessionInfo>> authenticate(QuicControlStream& stream,
                                                                  const QuicSessionShared& shared,
                                                                  NetworkStopWatch& stop,
                                                                  const std::string& viewer_id,
                                                                  session::HandshakeConfig config) {
  session::HostHandshake handshake(std::move(config));
  for (;;) {
    auto event = co_await runtime::select(RecvBefore(stream, shared.timings.handshake_read),
                                          runtime::stop_branch(stop));
    if (std::holds_alternative<runtime::Stopped>(event)) {
      co_await send_bye_and_close(kByeHostStopped, stream, shared.timings.finish);
      co_return std::nullopt;
    }
    std::optional<RecvResult>& received = std::get<std::optional<RecvResult>>(event);
    if (!received) {
      runtime::log_str(shared.logger, "quic: handshake timed out");
      co_return std::nullopt;
    }
    if (!*received) {
      runtime::log_line(shared.logger,
                        "quic: handshake read error: " + received->error().message());
      co_return std::nullopt;
    }
    if (!received->value()) co_return std::nullopt;  // the viewer left between frames

    session::HandshakeOutcome outcome;
    shared.store->with_lock([&](session::HandshakeEnv& env) {
      outcome = session::handshake_step(handshake, std::move(*received->value()), env);
    });

    if (auto* next = std::get_if<session::HandshakeOutcome::Continue>(&outcome.value)) {
      if (!co_await send_replies(std::move(next->replies), stream)) co_return std::nullopt;
      continue;
    }
    if (auto* done = std::get_if<session::HandshakeOutcome::Authenticated>(&outcome.value)) {
      if (!co_await send_replies(std::move(done->replies), stream)) co_return std::nullopt;
      co_return std::move(done->info);
    }
    if (auto* failed = std::get_if<session::HandshakeOutcome::Fail>(&outcome.value)) {
      runtime::log_line(shared.logger, "quic: handshake failed for viewer=" + viewer_id + ": " +
                                           session::auth_error_debug(failed->error));
      (void)co_await send_replies(std::move(failed->replies), stream);
      co_await stream.finish_stream(shared.timings.finish);
      co_return std::nullopt;
    }
    // A support-code outcome: no QUIC session configures one, so it is unusable.
    co_await send_bye_and_close(kByeUnusableOutcome, stream, shared.timings.finish);
    co_return std::nullopt;
  }
}

asio::awaitable<void> relay(QuicControlStream& stream, const QuicSessionShared& shared,
                            NetworkStopWatch& stop, const session::SessionInfo& info) {
  AgentSession agent = hub_attach_session(shared.hub);
  auto [replies_tx, replies_rx] = runtime::make_queue<Envelope>(kLocalReplyQueueCapacity);
  state::HostStateHandle store = shared.store;
  RelayContext context{
      stream,
      std::move(replies_tx),
      replies_rx,
      agent.rx(),
      [&agent](Envelope envelope) { (void)hub_to_agent(agent, std::move(envelope)); },
      [store, &info, logger = shared.logger](std::string_view label) {
        std::optional<session::GrantedPairing> granted;
        store->with_lock([&](session::HandshakeEnv& env) {
          granted.emplace(session::grant_pairing(info.method, info.viewer_device_id, label, env));
        });
        if (granted->save_error) {
          runtime::log_line(logger, "quic: pairing not saved for viewer=" + info.viewer_device_id +
                                        ": " + granted->save_error->message());
        }
        return std::move(granted->reply);
      },
      shared.sas,
      shared.logger,
      stop,
      shared.timings.finish};
  co_await viewer_control_loop(std::move(context));
  runtime::log_line(shared.logger, "quic: session ended viewer=" + info.viewer_device_id);
  // Dropping the agent session releases the viewer's held keys at the agent.
}

asio::awaitable<void> run_session(QuicViewer& viewer, const QuicSessionShared& shared,
                                  NetworkStopWatch& stop) {
  std::optional<std::string> viewer_id = directory_lookup(shared.directory, viewer.peer_key);
  if (!viewer_id) {
    runtime::log_str(shared.logger, "quic: viewer key disappeared from directory");
    co_return;
  }
  std::unique_ptr<QuicControlStream> stream =
      co_await accept_control_stream(*viewer.connection, shared);
  if (!stream) co_return;

  session::HandshakeConfig config =
      handshake_config(shared.store->with_lock(host_identity), *viewer_id, viewer.binding);
  std::optional<session::SessionInfo> info =
      co_await authenticate(*stream, shared, stop, *viewer_id, std::move(config));
  if (!info) co_return;

  runtime::log_line(shared.logger, "quic: session established viewer=" + info->viewer_device_id +
                                       " method=" + session::auth_method_debug(info->method));
  co_await relay(*stream, shared, stop, *info);
}

}  // namespace

asio::awaitable<std::expected<void, LinkError>> send_replies(std::vector<Envelope> replies,
                                                             QuicControlStream& stream) {
  for (const Envelope& reply : replies) {
    auto written = co_await stream.send_message(reply);
    if (!written) co_return written;
  }
  co_return std::expected<void, LinkError>();
}

asio::awaitable<void> quic_viewer_session(QuicViewer viewer, QuicSessionShared shared,
                                          NetworkStopWatch stop) {
  co_await run_session(viewer, shared, stop);
  viewer.connection->close();
}

}  // namespace zentra::viewer
