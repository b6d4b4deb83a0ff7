#include "viewer/web/web_session.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "runtime/deadline.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/signals.hpp"
#include "runtime/strand.hpp"
#include "session/handshake.hpp"
#include "viewer/host_identity.hpp"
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
asio::awaitable<bool> watch_peer_connection(runtime::WatchReceiver<PeerState> states,
                                            Clock::duration connect_limit) {
  const auto deadline = runtime::now() + connect_limit;
  bool seen_connected = false;
  PeerState last = states.borrow();
  for (;;) {
    if (last == PeerState::connected) seen_connected = true;
    if (is_lost(last)) co_return true;
    if (seen_connected) {
      if (co_await runtime::wait(states.changed()) == runtime::WatchEvent::closed) co_return true;
    } else {
      auto event = co_await runtime::select(runtime::deadline_branch(deadline), states.changed());
      if (std::holds_alternative<runtime::Elapsed>(event) ||
          std::get<runtime::WatchEvent>(event) == runtime::WatchEvent::closed) {
        co_return true;
      }
    }
    last = states.borrow();
  }
}

session::HandshakeConfig browser_handshake_config(const HostIdentity& identity,
                                                  const session::ChannelBinding& binding) {
  session::HandshakeConfig config;
  config.host_device_id = identity.device_id;
  config.host_display_name = identity.display_name;
  config.host_version = std::string(session::kHandshakeHostVersion);
  // Browsers have no device id: an empty one rules out pairings, PIN only.
  config.expected_viewer_device_id = std::string();
  if (identity.pin_verifier) config.pin_verifier = identity.pin_verifier->clone();
  config.binding = binding;
  return config;
}

SessionResult send_replies(DataChannel& channel, std::vector<proto::Envelope> replies) {
  for (const proto::Envelope& reply : replies) {
    if (auto sent = send_control_frame(channel, reply); !sent) {
      return std::unexpected(
          WebSessionError(WebSessionError::Kind::channel, sent.error().message()));
    }
  }
  return {};
}

// The next inbox element, unless the deadline or the channel's close comes
// first. Nothing (with the reason) when the session must end.
asio::awaitable<std::expected<base::Bytes, WebSessionError>> next_message(
    ControlChannel& control, Clock::time_point deadline) {
  using Kind = WebSessionError::Kind;
  auto event = co_await runtime::select(control.inbox.recv(), runtime::deadline_branch(deadline),
                                        control.closed.changed());
  if (std::holds_alternative<runtime::Elapsed>(event)) {
    co_return std::unexpected(WebSessionError(Kind::timed_out));
  }
  if (std::holds_alternative<runtime::WatchEvent>(event)) {
    co_return std::unexpected(WebSessionError(Kind::closed));
  }
  auto message = std::move(std::get<std::optional<base::Bytes>>(event));
  if (!message) co_return std::unexpected(WebSessionError(Kind::closed));
  co_return std::move(*message);
}

// The PIN handshake over the control channel, within one deadline for the
// whole exchange. The store's lock is held for each step only.
asio::awaitable<SessionResult> authenticate_data_channel(ControlChannel& control,
                                                         state::SharedHostState& store,
                                                         session::HostHandshake& handshake,
                                                         Clock::time_point deadline) {
  using Kind = WebSessionError::Kind;
  for (;;) {
    auto message = co_await next_message(control, deadline);
    if (!message) co_return std::unexpected(message.error());
    auto envelope = decode_control_frame(*message);
    if (!envelope) {
      co_return std::unexpected(WebSessionError(Kind::channel, envelope.error().message()));
    }
    std::optional<session::HandshakeOutcome> outcome;
    store.with_lock([&](session::HandshakeEnv& env) {
      outcome.emplace(session::handshake_step(handshake, std::move(*envelope), env));
    });
    auto& value = outcome->value;
    if (std::holds_alternative<session::HandshakeOutcome::SupportAuthenticated>(value)) {
      co_return std::unexpected(WebSessionError(Kind::unsupported));
    }
    const bool failed = std::holds_alternative<session::HandshakeOutcome::Fail>(value);
    const bool done = std::holds_alternative<session::HandshakeOutcome::Authenticated>(value);
    if (auto sent = send_replies(*control.channel, outcome->take_replies()); !sent) {
      co_return sent;
    }
    if (failed) co_return std::unexpected(WebSessionError(Kind::rejected));
    if (done) co_return SessionResult{};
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
  const HostIdentity identity = parts.store->with_lock(host_identity);
  if (identity.device_id.empty()) {
    co_return std::unexpected(WebSessionError(WebSessionError::Kind::unregistered));
  }
  session::HostHandshake handshake(browser_handshake_config(identity, parts.binding));
  const auto deadline = runtime::now() + parts.auth_limit;
  if (auto authenticated =
          co_await authenticate_data_channel(control, *parts.store, handshake, deadline);
      !authenticated) {
    co_return authenticated;
  }

  AgentSession agent = hub_attach_session(parts.hub);
  co_await web_media_pump(PumpContext{agent, *control.channel, control.inbox, *parts.track,
                                      parts.keyframe_requests, control.closed});
  co_return SessionResult{};
}

// The session task's events besides its stop, each ending the session.
struct ConnectionLost {
  bool lost;
};
struct SessionOver {
  bool over;
};

// Takes the first control channel, then runs the session proper on it.
asio::awaitable<bool> run_browser_session(ReadyReceiver ready, SessionParts parts) {
  auto first = co_await runtime::wait(ready.recv());
  // Only the first channel counts: later ones are dropped with their inboxes.
  ready.close();
  while (ready.try_recv()) {
  }
  if (!first) co_return true;
  ControlChannel control = std::move(*first);
  // The result is discarded: every end of a browser session is silent.
  (void)co_await session_proper(control, parts);
  co_return true;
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
  co_await runtime::select(
      runtime::stop_branch(handover.stop),
      runtime::named<ConnectionLost>(runtime::AwaitBranch<bool>(
          watch_peer_connection(std::move(state_rx), handover.limits.connect))),
      runtime::named<SessionOver>(runtime::AwaitBranch<bool>(
          run_browser_session(std::move(handover.ready), std::move(parts)))));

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
      executor,
      WebPeerOptions{std::move(ice_servers), std::move(options.local_addresses),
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
