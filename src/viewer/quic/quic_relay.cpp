#include "viewer/quic/quic_relay.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "runtime/race.hpp"
#include "runtime/select.hpp"

namespace zentra::viewer {
namespace {

using proto::Envelope;

// What the inbound side does with one viewer message.
enum class InboundAction { Ignore, GrantPairing, SecureAttention, Pong, End, ToAgent };

InboundAction classify(const Envelope& envelope) {
  const proto::Msg& msg = envelope.msg;
  if (std::holds_alternative<std::monostate>(msg)) return InboundAction::Ignore;
  if (const auto* auth = std::get_if<proto::AuthMessage>(&msg)) {
    return auth->pairing_request() != nullptr ? InboundAction::GrantPairing
                                              : InboundAction::ToAgent;
  }
  if (const auto* action = std::get_if<proto::SpecialAction>(&msg)) {
    return action->kind == proto::SpecialActionKind::SecureAttention
               ? InboundAction::SecureAttention
               : InboundAction::ToAgent;
  }
  if (std::holds_alternative<proto::Ping>(msg)) return InboundAction::Pong;
  if (std::holds_alternative<proto::Bye>(msg)) return InboundAction::End;
  return InboundAction::ToAgent;
}

Envelope pong_for(const proto::Ping& ping) {
  return Envelope{proto::Pong{ping.nonce, ping.sent_time_us}};
}

// The next item for the viewer, always preferring the local reply queue over
// the hub's queue; empty when the hub's queue has ended (displaced). The
// local queue's end is not looked at: the relay holds its sender.
class NextOutbound {
 public:
  using Output = std::optional<Envelope>;
  NextOutbound(runtime::QueueReceiver<Envelope>& replies, runtime::QueueReceiver<Envelope>& agent)
      : replies_(replies), agent_(agent) {}

  std::optional<Output> poll() {
    if (auto reply = replies_.try_recv()) return Output(std::move(*reply));
    auto item = agent_.try_recv();
    if (item) return Output(std::move(*item));
    if (item.error() == runtime::QueueReceiver<Envelope>::Empty::closed) return Output();
    return std::nullopt;
  }
  void arm(const runtime::WakerPtr& waker) {
    replies_.recv().arm(waker);
    agent_.recv().arm(waker);
  }

 private:
  runtime::QueueReceiver<Envelope>& replies_;
  runtime::QueueReceiver<Envelope>& agent_;
};

asio::awaitable<void> grant_pairing(RelayContext& context, std::string label) {
  Envelope grant = context.grant_pairing(label);
  // Once the grant is made the pairing may be saved: its reply must reach the
  // viewer, so it waits for room instead of being dropped like a pong.
  co_await context.replies_tx.send(std::move(grant));
}

void secure_attention(RelayContext& context) {
  if (!context.sas) return;
  if (auto sent = context.sas(); !sent) {
    runtime::log_line(context.logger, "quic: send_sas failed: " + sent.error().message());
  }
}

asio::awaitable<void> inbound(RelayContext& context) {
  for (;;) {
    auto received = co_await context.stream.recv_message();
    if (!received || !received->has_value()) co_return;
    Envelope envelope = std::move(**received);
    switch (classify(envelope)) {
      case InboundAction::Ignore:
        break;
      case InboundAction::GrantPairing:
        co_await grant_pairing(
            context, std::get<proto::AuthMessage>(envelope.msg).pairing_request()->viewer_label);
        break;
      case InboundAction::SecureAttention:
        secure_attention(context);
        break;
      case InboundAction::Pong:
        // Dropped when eight replies are already waiting.
        (void)context.replies_tx.try_send(pong_for(std::get<proto::Ping>(envelope.msg)));
        break;
      case InboundAction::End:
        co_return;
      case InboundAction::ToAgent:
        context.to_agent(std::move(envelope));
        break;
    }
  }
}

asio::awaitable<void> outbound(RelayContext& context) {
  for (;;) {
    std::optional<Envelope> next =
        co_await runtime::wait(NextOutbound(context.replies_rx, context.from_agent));
    if (!next) break;
    if (!co_await context.stream.send_message(*next)) co_return;
  }
  // A newer session took the agent.
  co_await send_bye_and_close(proto::ByeReason::Displaced, context.stream, context.finish_timeout);
}

asio::awaitable<void> until_stopped(RelayContext& context) {
  co_await runtime::wait(context.stop.changed());
}

// Which side of the relay ended it.
struct InboundEnded {};
struct OutboundEnded {};
struct StopSeen {};

}  // namespace

asio::awaitable<void> viewer_control_loop(RelayContext context) {
  // The first side to end ends the others; the context outlives them all.
  (void)co_await runtime::race(runtime::named<InboundEnded>(inbound(context)),
                               runtime::named<OutboundEnded>(outbound(context)),
                               runtime::named<StopSeen>(until_stopped(context)));
}

}  // namespace zentra::viewer
