#include "network/network_service.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cloud/easytier_runner.hpp"
#include "cloud/server_api.hpp"
#include "cloud/signal_client.hpp"
#include "network/child_task.hpp"
#include "network/device_list.hpp"
#include "network/invite_handler.hpp"
#include "network/lan_listener.hpp"
#include "network/roster_cache.hpp"
#include "runtime/deadline.hpp"
#include "runtime/log_excerpt.hpp"
#include "runtime/select.hpp"
#include "transport/device_keypair.hpp"
#include "transport/endpoint.hpp"
#include "viewer/quic/quic_accept_loop.hpp"
#include "viewer/quic/viewer_directory.hpp"
#include "viewer/web/session_slots.hpp"

namespace zentra::network {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEtFolder = "et";
constexpr std::string_view kEtConfigFile = "zentra.toml";
constexpr std::string_view kQuicBindPrefix = "quic bind: ";

// How a cycle, or a wait between cycles, ends.
enum class CycleEnd { Next, Shutdown };

// What the cycle copies from the host state under the lock.
struct RegistrationCopy {
  state::Registration registration;
  state::DeviceSeed seed;
  bool lan_direct = false;
};

std::optional<RegistrationCopy> copy_registration(state::SharedHostState& store) {
  return store.with_lock(
      [](const state::HostStateStore& locked) -> std::optional<RegistrationCopy> {
        const state::HostState& s = locked.state();
        if (!s.registration || !s.device_seed) return std::nullopt;
        return RegistrationCopy{s.registration->clone(), s.device_seed->clone(), s.lan_direct};
      });
}

NetworkStatus both_errors(const std::string& message) {
  return {cloud::signal_state::Error{message}, cloud::et_state::Error{message}, {}, {}};
}

NetworkStatus both_revoked() {
  return {cloud::signal_state::Revoked{}, cloud::et_state::Revoked{}, {}, {}};
}

// Waits for a registration change (next cycle) or a shutdown change.
asio::awaitable<CycleEnd> wait_for_reregistration(NetworkInputs& in) {
  auto woke =
      co_await runtime::select(runtime::stop_branch(in.shutdown), in.registration.changed());
  co_return std::holds_alternative<runtime::Stopped>(woke) ? CycleEnd::Shutdown : CycleEnd::Next;
}

// The same, or the bind-retry pause running out (next cycle).
asio::awaitable<CycleEnd> wait_for_bind_retry(NetworkInputs& in) {
  auto woke = co_await runtime::select(runtime::stop_branch(in.shutdown), in.registration.changed(),
                                       runtime::sleep_branch(in.timings.bind_retry));
  co_return std::holds_alternative<runtime::Stopped>(woke) ? CycleEnd::Shutdown : CycleEnd::Next;
}

// What woke the status loop besides a stop; the status watches carry whether
// their sender is gone.
struct RegistrationChanged {
  runtime::WatchEvent event;
};
struct EtStatusChanged {
  runtime::WatchEvent event;
};
struct SignalStatusChanged {
  runtime::WatchEvent event;
};

bool is_file(const std::optional<fs::path>& path) {
  if (!path) return false;
  std::error_code ec;
  return fs::is_regular_file(*path, ec);
}

// The children of one running cycle, in the order the stop sequence joins
// them.
struct Children {
  ChildTask loopback;
  std::optional<ChildTask> lan;
  std::optional<ChildTask> easytier;
  std::optional<ChildTask> signal;
  std::optional<ChildTask> refresh;
};

asio::awaitable<void> join_children(Children& children, const CycleTimings& timings) {
  co_await children.loopback.join(timings.accept_loop_join);
  if (children.lan) co_await children.lan->join(timings.accept_loop_join);
  if (children.easytier) co_await children.easytier->join(timings.easytier_join);
  if (children.signal) co_await children.signal->join(timings.signal_join);
  if (children.refresh) co_await children.refresh->join(timings.refresh_join);
}

// Steps 3 onwards of one cycle, from a copied registration.
asio::awaitable<CycleEnd> run_registered_cycle(NetworkInputs& in, RegistrationCopy copy) {
  const auto executor = co_await asio::this_coro::executor;
  auto made_api =
      cloud::server_api_new(copy.registration.server_url, copy.registration.device_token.view());
  if (!made_api) {
    const std::string message = made_api.error().message();
    runtime::log_line(in.logger,
                      "network: invalid server config: " + runtime::log_excerpt(message));
    in.status.send(both_errors(message));
    co_return co_await wait_for_reregistration(in);
  }
  const cloud::ServerApi api = std::move(*made_api);
  const transport::DeviceKeypair keys = transport::device_keypair_from_seed(copy.seed);
  const viewer::ViewerDirectory directory = viewer::new_viewer_directory();
  const asio::any_io_executor media = in.media.value_or(executor);

  auto bound = in.bind_loopback(media, keys, directory.allow_list);
  if (!bound) {
    const std::string message = bound.error().message();
    runtime::log_line(in.logger, "network: failed to bind QUIC loopback endpoint: " + message);
    in.status.send({cloud::signal_state::Error{std::string(kQuicBindPrefix) + message},
                    cloud::et_state::Stopped{},
                    {},
                    {}});
    co_return co_await wait_for_bind_retry(in);
  }
  transport::ServerEndpoint loopback = std::move(bound->endpoint);
  const std::uint16_t quic_port = bound->port;
  runtime::log_line(in.logger, "network: QUIC listening on 127.0.0.1:" + std::to_string(quic_port));

  DeviceListStep list_step{api, directory, in.store, in.logger, in.status, loopback};
  const DeviceListOutcome listed = co_await load_initial_device_list(list_step);
  if (listed == DeviceListOutcome::Revoked) co_return co_await wait_for_reregistration(in);

  const fs::path data_dir = in.data_dir;
  RosterStep roster_step{api,
                         directory,
                         copy.registration,
                         data_dir,
                         in.store,
                         in.logger,
                         listed == DeviceListOutcome::Loaded};
  co_await run_roster_step(roster_step);

  auto [stop_sender, stop] = runtime::make_watch(false);
  const bool have_easytier = in.easytier_exe.has_value();
  auto [et_sender, et_status] = runtime::make_watch<cloud::EtStatus>(
      have_easytier ? cloud::EtStatus(cloud::et_state::Starting{})
                    : cloud::EtStatus(cloud::et_state::NotInstalled{}));
  auto [signal_sender, signal_status] =
      runtime::make_watch<cloud::SignalStatus>(cloud::signal_state::Connecting{});

  std::optional<std::uint16_t> lan_port;
  std::optional<ChildTask> lan_child;
  if (copy.lan_direct) {
    if (auto lan = open_lan_listener(media, keys, directory, in.logger)) {
      lan_port = lan->port;
      lan_child = ChildTask::start(
          media, viewer::quic_accept_loop(in.logger, std::move(lan->endpoint), in.store, directory,
                                          in.hub, in.sas, stop));
    }
  }
  ChildTask loopback_child =
      ChildTask::start(media, viewer::quic_accept_loop(in.logger, std::move(loopback), in.store,
                                                       directory, in.hub, in.sas, stop));
  Children children{std::move(loopback_child), std::move(lan_child), {}, {}, {}};

  // Kept by the cycle when no runner takes it.
  std::optional<cloud::EtStatusSender> kept_et_sender;
  if (is_file(in.easytier_exe)) {
    const fs::path et_dir = in.data_dir / kEtFolder;
    cloud::EtPaths paths{*in.easytier_exe, et_dir / kEtConfigFile};
    children.easytier = ChildTask::start(
        executor,
        cloud::easytier_run(api, std::move(paths), copy.registration.device_id, {},
                            in.timings.easytier_backoff, std::move(et_sender), stop, in.logger));
  } else {
    runtime::log_line(in.logger, "network: easytier-core.exe not found; running without EasyTier");
    et_sender.send(cloud::et_state::NotInstalled{});
    kept_et_sender.emplace(std::move(et_sender));
  }

  auto context = std::make_shared<InviteContext>(
      InviteContext{api, in.logger, in.store, directory, et_status, in.hub, stop,
                    viewer::make_session_slots(), quic_port, in.web_options});
  children.signal = ChildTask::start(
      executor, cloud::signal_client_run(api, box_handle_invite(std::move(context)),
                                         std::move(signal_sender), stop, in.logger));
  children.refresh =
      ChildTask::start(executor, device_refresh_loop(api, in.store, directory, stop));

  // The status loop.
  bool revoked = false;
  for (;;) {
    NetworkStatus folded{signal_status.borrow(), et_status.borrow(), quic_port, lan_port};
    revoked = std::holds_alternative<cloud::et_state::Revoked>(folded.et) ||
              std::holds_alternative<cloud::signal_state::Revoked>(folded.signal);
    in.status.send(std::move(folded));
    if (revoked) break;
    auto woke =
        co_await runtime::select(runtime::stop_branch(in.shutdown),
                                 runtime::named<RegistrationChanged>(in.registration.changed()),
                                 runtime::named<EtStatusChanged>(et_status.changed()),
                                 runtime::named<SignalStatusChanged>(signal_status.changed()));
    if (std::holds_alternative<runtime::Stopped>(woke) ||
        std::holds_alternative<RegistrationChanged>(woke)) {
      break;
    }
    const auto* et = std::get_if<EtStatusChanged>(&woke);
    const runtime::WatchEvent event = et ? et->event : std::get<SignalStatusChanged>(woke).event;
    if (event == runtime::WatchEvent::closed) break;
  }

  // Retired first: a device list that a child gets back after this point
  // belongs to a cycle that has ended and must not prune pairings.
  viewer::retire_viewer_directory(directory);
  stop_sender.send(true);
  co_await join_children(children, in.timings);
  if (revoked) {
    runtime::log_line(in.logger, "network: device revoked by server; waiting for re-registration");
    in.status.send(both_revoked());
    co_return co_await wait_for_reregistration(in);
  }
  co_return CycleEnd::Next;
}

asio::awaitable<CycleEnd> run_cycle(NetworkInputs& in) {
  std::optional<RegistrationCopy> copy = copy_registration(*in.store);
  if (!copy) {
    in.status.send(idle_network_status());
    co_return co_await wait_for_reregistration(in);
  }
  co_return co_await run_registered_cycle(in, std::move(*copy));
}

}  // namespace

asio::awaitable<void> network_run(NetworkInputs inputs) {
  bool shut_down = inputs.shutdown.borrow();
  while (!shut_down) {
    const CycleEnd end = co_await run_cycle(inputs);
    shut_down = end == CycleEnd::Shutdown || inputs.shutdown.borrow();
  }
  inputs.status.send(idle_network_status());
  co_return;
}

}  // namespace zentra::network
