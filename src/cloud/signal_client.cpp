#include "cloud/signal_client.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "cloud/presence_set.hpp"
#include "cloud/signal_backoff.hpp"
#include "cloud/signal_reply.hpp"
#include "cloud/signal_socket.hpp"
#include "cloud/signal_url.hpp"
#include "http/tls_client.hpp"
#include "http/url.hpp"
#include "runtime/clock.hpp"
#include "runtime/deadline.hpp"
#include "runtime/log_excerpt.hpp"
#include "runtime/select.hpp"
#include "runtime/strand.hpp"

namespace zentra::cloud {
namespace {

constexpr std::string_view kClosedByServer = "closed by server";
// A connection attempt that lasted this long before it ended starts the
// back-off again from the beginning.
constexpr std::chrono::seconds kStableConnection{15};
// How long a stop waits for the server to answer the Close frame.
constexpr std::chrono::seconds kCloseWait{2};

// Ends an operation that lost a select in the background instead of cutting it
// short: a read stays pending while the Close frame goes out.
template <class T>
asio::awaitable<T> shielded(asio::awaitable<T> op) {
  co_await asio::this_coro::reset_cancellation_state(
      [](asio::cancellation_type) { return asio::cancellation_type::none; });
  co_return co_await std::move(op);
}

// The socket travels with each operation, so that an operation still pending
// after the client has moved on keeps it alive.
using TicketResult = std::expected<SignalTicket, ServerApiError>;
using ConnectResult = std::expected<void, std::string>;

// Whether the stop signal (a change or its closing) won a select.
template <class Outcome>
bool stop_won(const Outcome& outcome) {
  return std::holds_alternative<runtime::WatchEvent>(outcome);
}

asio::awaitable<ConnectResult> connect_socket(std::shared_ptr<SignalSocket> socket) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await socket->connect();
}
asio::awaitable<SignalEvent> read_socket(std::shared_ptr<SignalSocket> socket) {
  co_return co_await socket->read();
}
asio::awaitable<bool> close_socket(std::shared_ptr<SignalSocket> socket) {
  co_await socket->close();
  co_return true;
}
asio::awaitable<TicketResult> fetch_ticket(ServerApi api) {
  co_return co_await api.request_signal_ticket();
}

struct Stopped {};
// How one connection ended: stopped, or lost with a reason.
using ConnectionEnd = std::variant<Stopped, std::string>;

class SignalClient {
 public:
  SignalClient(ServerApi api, InviteHandler handle_invite, SignalStatusSender status,
               runtime::WatchReceiver<bool> stop, runtime::Logger logger)
      : api_(std::move(api)),
        handle_invite_(std::move(handle_invite)),
        status_(std::move(status)),
        stop_(std::move(stop)),
        logger_(std::move(logger)) {}

  asio::awaitable<void> run() {
    co_await main_loop();
    if (!std::holds_alternative<signal_state::Revoked>(status_.borrow())) {
      publish(signal_state::Disconnected{});
    }
  }

 private:
  void publish(SignalStatus value) { status_.send(std::move(value)); }
  void log(std::string_view line) { runtime::log_str(logger_, line); }

  void raise_attempt() {
    if (attempt_ != std::numeric_limits<std::uint32_t>::max()) ++attempt_;
  }

  // Logs, publishes the error and waits out the back-off; true when stopped.
  asio::awaitable<bool> back_off(std::string_view what, const std::string& reason) {
    const std::chrono::seconds delay = signal_backoff(attempt_);
    log("signal: " + std::string(what) + " (" + runtime::log_excerpt(reason) + "); retry in " +
        std::to_string(delay.count()) + "s");
    publish(signal_state::Error{reason});
    co_return co_await signal_backoff_sleep(delay, stop_);
  }

  asio::awaitable<void> main_loop() {
    while (true) {
      if (stop_.borrow()) co_return;
      publish(signal_state::Connecting{});

      auto ticket =
          co_await runtime::select(stop_.changed(), runtime::AwaitBranch(fetch_ticket(api_)));
      if (stop_won(ticket)) co_return;
      auto& fetched = std::get<TicketResult>(ticket);
      if (!fetched) {
        if (fetched.error().kind() == ServerApiError::Kind::Unauthorized) {
          log("signal: device token rejected (401); stopping");
          publish(signal_state::Revoked{});
          co_return;
        }
        raise_attempt();
        if (co_await back_off("ticket request failed", fetched.error().message())) co_return;
        continue;
      }

      auto url = signal_ws_url(api_.base_url(), fetched->ticket.view());
      if (!url) {
        publish(signal_state::Error{url.error().message()});
        co_return;
      }

      const runtime::TimePoint attempt_started = runtime::now();
      ConnectionEnd end = co_await run_connection(*url);
      if (std::holds_alternative<Stopped>(end)) co_return;

      const auto lasted =
          std::chrono::duration_cast<std::chrono::seconds>(runtime::now() - attempt_started);
      if (lasted >= kStableConnection) {
        attempt_ = 0;
      } else {
        raise_attempt();
      }
      if (co_await back_off("disconnected", std::get<std::string>(end))) co_return;
    }
  }

  std::expected<http::SharedTlsContext, std::string> tls_context() {
    if (!tls_) {
      auto made = http::make_tls_client_context();
      if (!made) return std::unexpected(made.error());
      tls_ = std::move(*made);
    }
    return tls_;
  }

  asio::awaitable<ConnectionEnd> run_connection(const std::string& url) {
    auto parts = http::split_url(url);
    if (!parts) co_return parts.error();
    http::SharedTlsContext tls;
    if (parts->tls) {
      auto context = tls_context();
      if (!context) co_return context.error();
      tls = std::move(*context);
    }
    auto socket =
        make_signal_socket(co_await asio::this_coro::executor, std::move(*parts), std::move(tls));

    auto connected =
        co_await runtime::select(stop_.changed(), runtime::AwaitBranch(connect_socket(socket)));
    if (stop_won(connected)) {
      socket->abort();
      co_return Stopped{};
    }
    if (auto& result = std::get<ConnectResult>(connected); !result) {
      co_return std::move(result.error());
    }

    Connection connection{std::move(socket)};
    ConnectionEnd end = co_await read_loop(connection);
    connection.socket->abort();
    co_return end;
  }

  struct Connection {
    std::shared_ptr<SignalSocket> socket;
    std::string conn_id;
    PresenceSet presence;
    bool presence_capped = false;  // logged once per connection
  };

  // A refused id is logged once per connection: a service that floods ids
  // would otherwise flood the log instead.
  void note_presence_capped(Connection& connection) {
    if (connection.presence_capped) return;
    connection.presence_capped = true;
    log("signal: presence list holds more than " + std::to_string(kPresenceMaxDevices) +
        " devices or ids longer than " + std::to_string(kPresenceMaxIdBytes) +
        " bytes; those are not counted");
  }

  void publish_presence(const Connection& connection) {
    if (connection.conn_id.empty()) return;
    publish(signal_state::Connected{connection.conn_id, connection.presence.size()});
  }

  asio::awaitable<ConnectionEnd> read_loop(Connection& connection) {
    while (true) {
      auto next = co_await runtime::select(
          stop_.changed(), runtime::AwaitBranch(shielded(read_socket(connection.socket))));
      if (stop_won(next)) {
        co_await close_on_stop(connection);
        co_return Stopped{};
      }
      SignalEvent& event = std::get<SignalEvent>(next);
      if (std::holds_alternative<signal_event::Closed>(event)) {
        co_return std::string(kClosedByServer);
      }
      if (auto* failed = std::get_if<signal_event::Failed>(&event)) {
        co_return std::move(failed->reason);
      }
      auto message = read_outbound(std::get<signal_event::Text>(event).payload);
      if (!message) {
        log("signal: ignoring malformed json: " + runtime::log_excerpt(message.error().message()));
        continue;
      }
      if (auto lost = co_await dispatch(connection, *message)) co_return std::move(*lost);
    }
  }

  // Acts on one message; a reason when answering it lost the connection.
  asio::awaitable<std::optional<std::string>> dispatch(Connection& connection,
                                                       const Outbound& message) {
    if (message.type == "welcome") {
      connection.conn_id = message.conn;
      log("signal: connected conn=" + runtime::log_excerpt(connection.conn_id));
      publish(signal_state::Connected{connection.conn_id, connection.presence.size()});
    } else if (message.type == "presence") {
      if (!message.online) co_return std::nullopt;
      if (*message.online) {
        const PresenceSet::Added added = connection.presence.add(message.device);
        if (added == PresenceSet::Added::IdTooLong || added == PresenceSet::Added::Full) {
          note_presence_capped(connection);
        }
      } else {
        connection.presence.remove(message.device);
      }
      publish_presence(connection);
    } else if (message.type == "presence-snapshot") {
      if (!connection.presence.replace(message.list)) note_presence_capped(connection);
      publish_presence(connection);
    } else if (message.type == "error") {
      log("signal: server error code=" + runtime::log_excerpt(message.code) +
          " session=" + runtime::log_excerpt(message.session));
    } else if (message.type == "invite") {
      co_return co_await answer_invite(connection, message);
    }
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<std::string>> answer_invite(Connection& connection,
                                                            const Outbound& invite) {
    const std::string& sender = invite.from.empty() ? invite.from_conn : invite.from;
    log("signal: invite session=" + runtime::log_excerpt(invite.session) +
        " from=" + runtime::log_excerpt(sender));
    InviteOutcome outcome = co_await handle_invite_(invite);
    std::string reply = signal_reply_to_json(build_signal_reply(invite, std::move(outcome)));
    auto sent = co_await connection.socket->send_text(std::move(reply));
    if (!sent) co_return std::move(sent.error());
    co_return std::nullopt;
  }

  // One Close frame without code; the server's answer is awaited a short
  // while, and the connection is dropped either way.
  asio::awaitable<void> close_on_stop(Connection& connection) {
    (void)co_await runtime::select(runtime::AwaitBranch(shielded(close_socket(connection.socket))),
                                   runtime::sleep_branch(kCloseWait));
  }

  ServerApi api_;
  InviteHandler handle_invite_;
  SignalStatusSender status_;
  runtime::WatchReceiver<bool> stop_;
  runtime::Logger logger_;
  std::uint32_t attempt_ = 0;
  http::SharedTlsContext tls_;  // made at the first "wss" connection
};

asio::awaitable<void> run_client(std::shared_ptr<SignalClient> client) {
  co_await client->run();
}

}  // namespace

asio::awaitable<void> signal_client_run(ServerApi api, InviteHandler handle_invite,
                                        SignalStatusSender status,
                                        runtime::WatchReceiver<bool> stop, runtime::Logger logger) {
  // One strand for the task and every socket operation it starts, so that an
  // operation left pending and the next one never run at the same time.
  auto strand = runtime::connection_strand(co_await asio::this_coro::executor);
  auto client =
      std::make_shared<SignalClient>(std::move(api), std::move(handle_invite), std::move(status),
                                     std::move(stop), std::move(logger));
  co_await asio::co_spawn(strand, run_client(std::move(client)), asio::use_awaitable);
}

}  // namespace zentra::cloud
