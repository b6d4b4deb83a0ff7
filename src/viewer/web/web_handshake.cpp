#include "viewer/web/web_handshake.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "runtime/deadline.hpp"
#include "runtime/select.hpp"
#include "viewer/pin_handshake.hpp"

namespace zentra::viewer {
namespace {

using Clock = std::chrono::steady_clock;
using SessionResult = std::expected<void, WebSessionError>;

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

// The control channel as the handshake's channel, within one deadline for the
// whole exchange: each message is one frame, each reply one frame in one
// binary message.
class DataChannelHandshake final : public PinHandshakeChannel<WebSessionError> {
 public:
  DataChannelHandshake(ControlChannel& control, Clock::time_point deadline)
      : control_(control), deadline_(deadline) {}

  asio::awaitable<std::expected<proto::Envelope, WebSessionError>> receive() override {
    auto message = co_await next_message(control_, deadline_);
    if (!message) co_return std::unexpected(std::move(message.error()));
    auto envelope = decode_control_frame(*message);
    if (!envelope) {
      co_return std::unexpected(
          WebSessionError(WebSessionError::Kind::channel, envelope.error().message()));
    }
    co_return std::move(*envelope);
  }

  asio::awaitable<std::expected<void, WebSessionError>> send(
      const proto::Envelope& reply) override {
    if (auto sent = send_control_frame(*control_.channel, reply); !sent) {
      co_return std::unexpected(
          WebSessionError(WebSessionError::Kind::channel, sent.error().message()));
    }
    co_return SessionResult{};
  }

 private:
  ControlChannel& control_;
  Clock::time_point deadline_;
};

}  // namespace

asio::awaitable<SessionResult> authenticate_data_channel(ControlChannel& control,
                                                         state::SharedHostState& store,
                                                         session::HandshakeConfig config,
                                                         Clock::time_point deadline) {
  using Kind = WebSessionError::Kind;
  using Stop = PinHandshakeStop<WebSessionError>;
  DataChannelHandshake channel(control, deadline);
  auto authenticated = co_await run_pin_handshake(channel, store, std::move(config));
  if (authenticated) co_return SessionResult{};
  auto& reason = authenticated.error().reason;
  if (auto* ended = std::get_if<Stop::ChannelEnded>(&reason)) {
    co_return std::unexpected(std::move(ended->error));
  }
  if (auto* refused = std::get_if<Stop::Refused>(&reason)) {
    if (refused->unsent) co_return std::unexpected(std::move(*refused->unsent));
    co_return std::unexpected(WebSessionError(Kind::rejected));
  }
  co_return std::unexpected(WebSessionError(Kind::unsupported));
}

}  // namespace zentra::viewer
