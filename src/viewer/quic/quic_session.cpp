#include "viewer/quic/quic_session.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "proto/frame.hpp"
#include "runtime/deadline.hpp"
#include "runtime/log_excerpt.hpp"
#include "runtime/queue.hpp"
#include "runtime/select.hpp"
#include "session/handshake.hpp"
#include "viewer/host_identity.hpp"
#include "viewer/pin_handshake.hpp"
#include "viewer/quic/quic_handshake.hpp"
#include "viewer/quic/quic_relay.hpp"

namespace zentra::viewer {
namespace {

using proto::Envelope;
using StreamResult = std::expected<std::unique_ptr<QuicControlStream>, LinkError>;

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
    runtime::log_line(shared.logger, "quic: accept_control failed: " +
                                         runtime::log_excerpt(stream.error().message()));
    co_return nullptr;
  }
  co_return std::move(*stream);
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
          runtime::log_line(logger, "quic: pairing not saved for viewer=" +
                                        runtime::log_excerpt(info.viewer_device_id) + ": " +
                                        granted->save_error->message());
        }
        return std::move(granted->reply);
      },
      shared.sas,
      shared.logger,
      stop,
      shared.timings.finish};
  co_await viewer_control_loop(std::move(context));
  runtime::log_line(shared.logger,
                    "quic: session ended viewer=" + runtime::log_excerpt(info.viewer_device_id));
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
      pin_handshake_config(shared.store->with_lock(host_identity), *viewer_id, viewer.binding);
  stream->limit_frame_body(session::kMaxHandshakeFrameBody);
  std::optional<session::SessionInfo> info =
      co_await authenticate_quic_viewer(*stream, shared, stop, *viewer_id, std::move(config));
  if (!info) co_return;
  stream->limit_frame_body(proto::kMaxFrameBody);

  runtime::log_line(shared.logger, "quic: session established viewer=" +
                                       runtime::log_excerpt(info->viewer_device_id) +
                                       " method=" + session::auth_method_debug(info->method));
  co_await relay(*stream, shared, stop, *info);
}

}  // namespace

asio::awaitable<void> quic_viewer_session(QuicViewer viewer, QuicSessionShared shared,
                                          NetworkStopWatch stop) {
  co_await run_session(viewer, shared, stop);
  viewer.connection->close();
}

}  // namespace zentra::viewer
