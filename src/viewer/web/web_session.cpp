#include "viewer/web/web_session.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "runtime/deadline.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/strand.hpp"
#include "session/handshake.hpp"
#include "viewer/host_identity.hpp"
#include "viewer/pin_handshake.hpp"
#include "viewer/web/web_handshake.hpp"
#include "viewer/web/web_peer.hpp"
#include "viewer/web/web_pump.hpp"
#include "viewer/web/web_sdp.hpp"

namespace zentra::viewer {
namespace {

using Clock = std::chrono::steady_clock;
using SessionResult = std::expected<void, WebSessionError>;

bool is_lost(PeerState state) {
  return state == PeerState::disconnected || state == PeerState::failed ||
         state == PeerState::closed;
}

// Ends when the connection is lost, or never came up within the limit.
asio::awaitable<void> watch_peer_connection(runtime::WatchReceiver<PeerState> states,
                                            Clock::duration connect_limit) {
  const auto deadline = runtime::now() + connect_limit;
  bool seen_connected = false;
  PeerState last = states.borrow();
  for (;;) {
    if (last == PeerState::connected) seen_connected = true;
    if (is_lost(last)) co_return;
    if (seen_connected) {
      if (co_await runtime::wait(states.changed()) == runtime::WatchEvent::closed) co_return;
    } else {
      auto event = co_await runtime::select(runtime::deadline_branch(deadline), states.changed());
      if (std::holds_alternative<runtime::Elapsed>(event) ||
          std::get<runtime::WatchEvent>(event) == runtime::WatchEvent::closed) {
        co_return;
      }
    }
    last = states.borrow();
  }
}

// What the session proper uses besides the control channel.
struct SessionParts {
  state::HostStateHandle store;
  std::shared_ptr<AgentHub> hub;
  std::shared_ptr<VideoTrack> track;
  runtime::QueueReceiver<KeyframeSignal> keyframe_requests;
  session::ChannelBinding binding{};
  Clock::duration auth_limit{};
};

// Authentication, then the pump until it ends; every wait also ends when the
// control channel closes. Locals go with the session: the AgentSession's end
// releases the keys the browser still holds.
asio::awaitable<SessionResult> session_proper(ControlChannel& control, SessionParts& parts) {
  HostIdentity identity = parts.store->with_lock(host_identity);
  if (identity.device_id.empty()) {
    co_return std::unexpected(WebSessionError(WebSessionError::Kind::unregistered));
  }
  // Browsers have no device id: an empty one rules out pairings, PIN only.
  session::HandshakeConfig config =
      pin_handshake_config(std::move(identity), std::string(), parts.binding);
  const auto deadline = runtime::now() + parts.auth_limit;
  if (auto authenticated =
          co_await authenticate_data_channel(control, *parts.store, std::move(config), deadline);
      !authenticated) {
    co_return authenticated;
  }

  AgentSession agent = hub_attach_session(parts.hub);
  co_await web_media_pump(PumpContext{agent, *control.channel, control.inbox, *parts.track,
                                      parts.keyframe_requests, control.closed});
  co_return SessionResult{};
}

// Which of the session task's three tasks ended it.
struct StopSeen {};
struct ConnectionLost {};
struct SessionOver {};

asio::awaitable<void> until_stopped(NetworkStopWatch& stop) {
  co_await runtime::wait(stop.changed());
}

// Takes the first control channel, then runs the session proper on it.
asio::awaitable<void> run_browser_session(ReadyReceiver ready, SessionParts parts) {
  auto first = co_await runtime::wait(ready.recv());
  // Only the first channel counts: later ones are dropped with their inboxes.
  ready.close();
  while (ready.try_recv()) {
  }
  if (!first) co_return;
  ControlChannel control = std::move(*first);
  // The result is discarded: every end of a browser session is silent.
  (void)co_await session_proper(control, parts);
}

}  // namespace

std::string WebSessionError::message() const {
  switch (kind_) {
    case Kind::unregistered:
      return "unregistered";
    case Kind::closed:
      return "closed";
    case Kind::rejected:
      return "authentication rejected";
    case Kind::unsupported:
      return "unsupported authentication";
    case Kind::timed_out:
      return "authentication timed out";
    case Kind::channel:
      return detail_;
  }
  return "closed";
}

asio::awaitable<void> web_session_task(WebSessionHandover handover) {
  auto [state_tx, state_rx] = runtime::make_watch(handover.peer->state());
  auto publisher = std::make_shared<runtime::WatchSender<PeerState>>(std::move(state_tx));
  handover.peer->on_state([publisher](PeerState state) { publisher->send(state); });

  SessionParts parts{handover.store,   handover.hub,
                     handover.track,   std::move(handover.keyframe_requests),
                     handover.binding, handover.limits.authenticate};
  // The first to end cancels the others, and the peer closes only once the
  // session proper has let go of its channel, track and agent claim.
  (void)co_await runtime::race(runtime::named<StopSeen>(until_stopped(handover.stop)),
                               runtime::named<ConnectionLost>(watch_peer_connection(
                                   std::move(state_rx), handover.limits.connect)),
                               runtime::named<SessionOver>(run_browser_session(
                                   std::move(handover.ready), std::move(parts))));

  co_await handover.peer->close();
  handover.peer->on_state(nullptr);
  publisher.reset();
  handover.permit.release();
  handover.peer.reset();
}

asio::awaitable<std::expected<std::string, base::TextError>> start_web_session(
    std::string offer, std::vector<IceServer> ice_servers, state::HostStateHandle store,
    std::shared_ptr<AgentHub> hub, NetworkStopWatch stop, runtime::Permit permit,
    WebSessionOptions options) {
  auto offer_fingerprint = sdp_fingerprint(offer);
  if (!offer_fingerprint) {
    co_return std::unexpected(base::TextError(offer_fingerprint.error().message()));
  }

  const auto executor = co_await asio::this_coro::executor;
  auto peer = WebPeer::create(
      executor, WebPeerOptions{std::move(ice_servers), std::move(options.local_addresses),
                               options.gathering_limit, options.silence_limit,
                               std::move(options.pipeline_hook)});
  if (!peer) co_return std::unexpected(peer.error());

  auto [ready_tx, ready_rx] = runtime::make_queue<ControlChannel>(kReadyQueueCapacity);
  (*peer)->on_data_channel(
      [executor, ready = std::move(ready_tx)](std::shared_ptr<DataChannel> channel) {
        runtime::spawn(executor, accept_control_channel(std::move(channel), ready));
      });

  auto answer = co_await (*peer)->answer(std::move(offer), *offer_fingerprint);
  if (!answer) {
    co_await (*peer)->close();
    co_return std::unexpected(answer.error());
  }
  const session::ChannelBinding binding =
      session::dtls_fingerprints_binding(*offer_fingerprint, answer->fingerprint);

  WebSessionHandover handover{*peer,
                              std::move(ready_rx),
                              std::move(store),
                              std::move(hub),
                              *peer,
                              (*peer)->take_keyframe_requests(),
                              std::move(stop),
                              binding,
                              std::move(permit),
                              options.limits};
  // The task's branches share the channel, the hub claim and the peer; a
  // strand keeps them from running at the same time on the two workers.
  runtime::spawn(runtime::connection_strand(executor), web_session_task(std::move(handover)));
  co_return std::move(answer->sdp);
}

}  // namespace zentra::viewer
