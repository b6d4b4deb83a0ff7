// The viewer handshake as one loop for both session kinds: wait for the next
// viewer message, feed it to the handshake under the host-state lock, write
// the replies; until the viewer is authenticated or turned away. A session
// kind gives only its channel (how a message arrives within its time limit,
// how a reply leaves, what it makes of a refusal) and its own error type; the
// QUIC and the browser sessions run it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "proto/messages.hpp"
#include "runtime/asio.hpp"
#include "session/auth_error.hpp"
#include "session/channel_binding.hpp"
#include "session/handshake.hpp"
#include "state/shared_host_state.hpp"
#include "viewer/host_identity.hpp"

namespace zentra::viewer {

// The handshake settings of one session: the host's identity, the device id
// the viewer's Hello must name and the binding of the channel it came on.
session::HandshakeConfig pin_handshake_config(HostIdentity identity,
                                              std::string expected_viewer_device_id,
                                              const session::ChannelBinding& binding);

// One handshake step with the store as its environment; the store's lock is
// held for the step only.
session::HandshakeOutcome pin_handshake_step(state::SharedHostState& store,
                                             session::HostHandshake& handshake,
                                             proto::Envelope message);

// What a session kind gives the handshake loop. `Error` is the session's own
// reason for ending; the loop passes it back untouched.
template <class Error>
class PinHandshakeChannel {
 public:
  virtual ~PinHandshakeChannel() = default;

  // The viewer's next message within the session's time limit, or why none
  // came.
  virtual asio::awaitable<std::expected<proto::Envelope, Error>> receive() = 0;

  // Writes one reply.
  virtual asio::awaitable<std::expected<void, Error>> send(const proto::Envelope& reply) = 0;

  // Told of a refusal before its replies are written, so that whatever the
  // session reports of it comes first.
  virtual void refusing(const session::AuthError& error) { (void)error; }
};

// How a handshake ended short of authentication.
template <class Error>
struct PinHandshakeStop {
  // The handshake refused the viewer; its replies were written unless
  // `unsent` says why not.
  struct Refused {
    std::optional<Error> unsent;
  };
  // A support code was confirmed, which no viewer session offers; nothing
  // was written.
  struct SupportCode {};
  // The channel ended the handshake: no message came, or a reply could not
  // be written.
  struct ChannelEnded {
    Error error;
  };
  std::variant<Refused, SupportCode, ChannelEnded> reason;
};

template <class Error>
using PinHandshakeResult = std::expected<session::SessionInfo, PinHandshakeStop<Error>>;

// Writes `replies` in order; stops at the first failed write and returns its
// error (the replies after it are dropped). An empty list succeeds at once.
template <class Error>
asio::awaitable<std::expected<void, Error>> send_replies(std::vector<proto::Envelope> replies,
                                                         PinHandshakeChannel<Error>& channel) {
  for (const proto::Envelope& reply : replies) {
    auto written = co_await channel.send(reply);
    if (!written) co_return written;
  }
  co_return std::expected<void, Error>();
}

// Runs the handshake made from `config` over `channel` until the viewer is
// authenticated (its session facts) or the handshake stops (why).
template <class Error>
asio::awaitable<PinHandshakeResult<Error>> run_pin_handshake(PinHandshakeChannel<Error>& channel,
                                                             state::SharedHostState& store,
                                                             session::HandshakeConfig config) {
  using Stop = PinHandshakeStop<Error>;
  using Outcome = session::HandshakeOutcome;
  session::HostHandshake handshake(std::move(config));
  for (;;) {
    auto message = co_await channel.receive();
    if (!message) {
      co_return std::unexpected(Stop{typename Stop::ChannelEnded{std::move(message.error())}});
    }
    Outcome outcome = pin_handshake_step(store, handshake, std::move(*message));
    if (std::holds_alternative<Outcome::SupportAuthenticated>(outcome.value)) {
      co_return std::unexpected(Stop{typename Stop::SupportCode{}});
    }
    if (auto* failed = std::get_if<Outcome::Fail>(&outcome.value)) {
      channel.refusing(failed->error);
      auto written = co_await send_replies(std::move(failed->replies), channel);
      typename Stop::Refused refused;
      if (!written) refused.unsent.emplace(std::move(written.error()));
      co_return std::unexpected(Stop{std::move(refused)});
    }
    auto written = co_await send_replies(outcome.take_replies(), channel);
    if (!written) {
      co_return std::unexpected(Stop{typename Stop::ChannelEnded{std::move(written.error())}});
    }
    if (auto* done = std::get_if<Outcome::Authenticated>(&outcome.value)) {
      co_return std::move(done->info);
    }
  }
}

}  // namespace zentra::viewer
