#include "cloud/easytier_runner.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "cloud/et_backoff.hpp"
#include "cloud/et_grant.hpp"
#include "cloud/et_lines.hpp"
#include "cloud/et_process.hpp"
#include "runtime/clock.hpp"
#include "runtime/deadline.hpp"
#include "runtime/log_excerpt.hpp"
#include "runtime/select.hpp"

namespace zentra::cloud {
namespace {

using std::chrono::nanoseconds;

// A child that ran this long proves the set-up works: the failure count
// starts again from zero.
constexpr std::chrono::seconds kHealthyLife{15};

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

WallTime wall_now() {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

std::string whole_seconds(nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// What an attempt leads to: the next attempt at once, the next one after a
// delay, or the end of the runner.
struct Again {};
struct Retry {
  nanoseconds delay;
};
struct End {};
using Next = std::variant<Again, Retry, End>;

class EtRunner {
 public:
  EtRunner(EtCredentialFetch fetch, EtPaths paths, std::string hostname,
           std::vector<std::string> occupied, nanoseconds base_backoff, EtStatusSender status_tx,
           runtime::WatchReceiver<bool> stop_rx, runtime::Logger logger)
      : fetch_(std::move(fetch)),
        paths_(std::move(paths)),
        hostname_(std::move(hostname)),
        occupied_(std::move(occupied)),
        base_backoff_(base_backoff),
        status_tx_(std::move(status_tx)),
        stop_rx_(std::move(stop_rx)),
        logger_(std::move(logger)) {}

  asio::awaitable<void> run() {
    for (;;) {
      const Next next = co_await attempt();
      if (std::holds_alternative<End>(next)) break;
      if (const auto* retry = std::get_if<Retry>(&next)) {
        if (co_await runtime::sleep_or_shutdown(stop_rx_, retry->delay)) break;
      }
    }
    finish();
  }

 private:
  // One pass from the stop check to the end of a child (steps 1 to 8). The
  // grant, the configuration and the child are released when it returns,
  // before any retry wait.
  asio::awaitable<Next> attempt() {
    if (stop_rx_.borrow()) co_return End{};
    publish(et_state::Starting{});

    auto fetched = co_await runtime::select(runtime::AwaitBranch<FetchResult>(fetch_(occupied_)),
                                            stop_rx_.changed());
    if (std::holds_alternative<runtime::WatchEvent>(fetched)) co_return End{};
    auto& result = std::get<FetchResult>(fetched);
    if (!result) co_return fetch_failed(result.error());
    const state::EtGrant& grant = *result;

    const auto address = grant_ipv4_addr(grant);
    if (!address) {
      const nanoseconds d = count_failure();
      log("easytier: invalid ipv4 in grant: " + runtime::log_excerpt(grant.ipv4));
      publish(et_state::Error{"invalid ipv4 " + grant.ipv4});
      co_return Retry{d};
    }

    const EtConfig config{hostname_, grant.network_name, grant.credential.clone(), grant.peers,
                          grant.ipv4};
    auto child = spawn_easytier(co_await asio::this_coro::executor, paths_, config);
    if (!child) {
      const nanoseconds d = count_failure();
      log("easytier: spawn failed (" + child.error().message() + "); retry in " + whole_seconds(d) +
          "s");
      publish(et_state::Error{"spawn failed: " + child.error().message()});
      co_return Retry{d};
    }

    const auto started = runtime::now();
    const nanoseconds renew_in = et_renew_delay(grant, wall_now());
    const auto renew_at = started + std::chrono::duration_cast<runtime::Duration>(renew_in);
    const std::string ip = address->to_string();
    log("easytier: started ip=" + ip + " rpc=" + std::to_string(child->rpc_port) +
        " renew_in=" + whole_seconds(renew_in) + "s");
    publish(et_state::Running{ip, child->rpc_port, grant.expires_at});
    co_return co_await watch_child(*child, started, renew_at);
  }

  using FetchResult = std::expected<state::EtGrant, ServerApiError>;

  Next fetch_failed(const ServerApiError& error) {
    if (error.kind() == ServerApiError::Kind::Unauthorized) {
      log("easytier: device token rejected (401); stopping");
      publish(et_state::Revoked{});
      return End{};
    }
    const nanoseconds d = count_failure();
    if (error.kind() == ServerApiError::Kind::Unavailable) {
      log("easytier: server unavailable (" + runtime::log_excerpt(error.text()) + "); retry in " +
          whole_seconds(d) + "s");
      publish(et_state::Unavailable{});
      return Retry{d};
    }
    log("easytier: credential fetch failed (" + runtime::log_excerpt(error.message()) +
        "); retry in " + whole_seconds(d) + "s");
    publish(et_state::Error{error.message()});
    return Retry{d};
  }

  // The events of a running child (step 7). The renewal deadline is fixed at
  // the start; it is not moved while this child runs.
  struct LineClosed {};
  using ChildEvent =
      std::variant<runtime::WatchEvent, runtime::Elapsed, EtExit, std::string, LineClosed>;

  asio::awaitable<ChildEvent> next_event(EtProcess& child, bool lines_open,
                                         runtime::TimePoint renew_at) {
    auto renewal = runtime::deadline_branch(renew_at);
    auto as_event = [](auto&& outcome) {
      return std::visit(Overloaded{[](runtime::WatchEvent e) -> ChildEvent { return e; },
                                   [](runtime::Elapsed e) -> ChildEvent { return e; },
                                   [](EtExit& x) -> ChildEvent { return std::move(x); },
                                   [](std::optional<std::string>& line) -> ChildEvent {
                                     if (!line) return LineClosed{};
                                     return std::move(*line);
                                   }},
                        outcome);
    };
    if (lines_open) {
      auto outcome = co_await runtime::select(stop_rx_.changed(), std::move(renewal),
                                              et_process_wait(child), child.lines.recv());
      co_return as_event(outcome);
    }
    // Both readers have ended: only the other three events remain.
    auto outcome =
        co_await runtime::select(stop_rx_.changed(), std::move(renewal), et_process_wait(child));
    co_return as_event(outcome);
  }

  asio::awaitable<Next> watch_child(EtProcess& child, runtime::TimePoint started,
                                    runtime::TimePoint renew_at) {
    bool lines_open = true;
    for (;;) {
      ChildEvent event = co_await next_event(child, lines_open, renew_at);
      if (std::holds_alternative<runtime::WatchEvent>(event)) {
        co_await et_process_kill(child);
        co_return End{};
      }
      if (std::holds_alternative<runtime::Elapsed>(event)) {
        log("easytier: renewing credential");
        co_await et_process_kill(child);
        attempt_ = 0;
        co_return Again{};
      }
      if (auto* exit = std::get_if<EtExit>(&event)) {
        const auto lived =
            std::chrono::duration_cast<std::chrono::seconds>(runtime::now() - started);
        attempt_ = lived >= kHealthyLife ? 0 : attempt_ + 1;
        const nanoseconds d = et_backoff(base_backoff_, attempt_);
        const std::string text = et_exit_text(*exit);
        log("easytier: exited (" + text + "); restarting in " + whole_seconds(d) + "s");
        publish(et_state::Error{"easytier exited: " + text});
        co_return Retry{d};
      }
      if (std::holds_alternative<LineClosed>(event)) {
        lines_open = false;
        continue;
      }
      // Output lines are EasyTier's own business; only a peer's rejection of
      // the credential matters here, and no line reaches the log.
      if (!is_unknown_credential(std::get<std::string>(event))) continue;
      log("easytier: credential rejected by peer; re-enrolling");
      co_await et_process_kill(child);
      const std::uint32_t previous = attempt_;
      attempt_ = previous + 1;
      if (attempt_ < 2) co_return Again{};
      co_return Retry{et_backoff(base_backoff_, previous)};
    }
  }

  // Step 9: the configuration goes, and `stopped` replaces anything but
  // `revoked`, which must stay for the network service to see.
  void finish() {
    remove_et_config(paths_);
    if (!std::holds_alternative<et_state::Revoked>(status_tx_.borrow()))
      publish(et_state::Stopped{});
  }

  nanoseconds count_failure() {
    ++attempt_;
    return et_backoff(base_backoff_, attempt_);
  }

  void publish(EtStatus status) { status_tx_.send(std::move(status)); }
  void log(std::string message) { runtime::log_line(logger_, std::move(message)); }

  EtCredentialFetch fetch_;
  EtPaths paths_;
  std::string hostname_;
  std::vector<std::string> occupied_;
  nanoseconds base_backoff_;
  EtStatusSender status_tx_;
  runtime::WatchReceiver<bool> stop_rx_;
  runtime::Logger logger_;
  // Consecutive failures; drives the retry delay.
  std::uint32_t attempt_ = 0;
};

}  // namespace

asio::awaitable<void> easytier_run(ServerApi api, EtPaths paths, std::string hostname,
                                   std::vector<std::string> occupied, nanoseconds base_backoff,
                                   EtStatusSender status_tx, runtime::WatchReceiver<bool> stop_rx,
                                   runtime::Logger logger) {
  auto fetch = [api = std::move(api)](const std::vector<std::string>& wanted) {
    return api.fetch_et_credential(wanted);
  };
  co_await easytier_run(std::move(fetch), std::move(paths), std::move(hostname),
                        std::move(occupied), base_backoff, std::move(status_tx), std::move(stop_rx),
                        std::move(logger));
}

asio::awaitable<void> easytier_run(EtCredentialFetch fetch, EtPaths paths, std::string hostname,
                                   std::vector<std::string> occupied, nanoseconds base_backoff,
                                   EtStatusSender status_tx, runtime::WatchReceiver<bool> stop_rx,
                                   runtime::Logger logger) {
  EtRunner runner(std::move(fetch), std::move(paths), std::move(hostname), std::move(occupied),
                  base_backoff, std::move(status_tx), std::move(stop_rx), std::move(logger));
  co_await runner.run();
}

}  // namespace zentra::cloud
