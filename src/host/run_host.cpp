#include "host/run_host.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <memory>
#include <system_error>

#include "base/settings.hpp"
#include "host/agent_supervisor.hpp"
#include "host/arguments.hpp"
#include "host/hand_over.hpp"
#include "host/host_paths.hpp"
#include "host/setup_service.hpp"
#include "host/update_service.hpp"
#include "host/version.hpp"
#include "network/network_service.hpp"
#include "network/network_status.hpp"
#include "platform/browser.hpp"
#include "platform/data_protection.hpp"
#include "platform/instance_lock.hpp"
#include "platform/local_socket.hpp"
#include "platform/private_folder.hpp"
#include "platform/sas.hpp"
#include "platform/user_folders.hpp"
#include "runtime/logger.hpp"
#include "runtime/runtime.hpp"
#include "runtime/signals.hpp"
#include "runtime/strand.hpp"
#include "state/host_state_store.hpp"
#include "state/shared_host_state.hpp"
#include "state/state_protector.hpp"
#include "viewer/agent/agent_hub.hpp"
#include "viewer/agent/agent_pipe.hpp"
#include "viewer/web/web_warm_up.hpp"

namespace zentra::host {
namespace {

namespace fs = std::filesystem;

std::unexpected<HostError> fail(std::string text) {
  return std::unexpected(HostError(std::move(text)));
}

std::expected<asio::ip::tcp::acceptor, HostError> bind_setup_listener(
    const asio::any_io_executor& executor) {
  asio::ip::tcp::acceptor listener(executor);
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4(kSetupListenAddress), 0);
  error_code ec;
  if (listener.open(endpoint.protocol(), ec); ec) return fail(ec.message());
  if (listener.bind(endpoint, ec); ec) return fail(ec.message());
  if (listener.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(ec.message());
  return listener;
}

}  // namespace

std::string setup_url(std::uint16_t port) {
  return "http://" + std::string(kSetupListenAddress) + ":" + std::to_string(port) + "/";
}

asio::awaitable<std::expected<void, HostError>> run_host(std::vector<std::string> args,
                                                         asio::any_io_executor workers,
                                                         asio::any_io_executor media,
                                                         runtime::BlockingLane& blocking_lane) {
  // 1. Modes.
  const HostArguments arguments = parse_arguments(args);
  const bool background = arguments.background;
  const base::Settings settings = base::read_settings();

  // 2-3. Folders. Without a log yet, these errors reach standard error only.
  auto exe = platform::current_executable();
  if (!exe) co_return fail(exe.error().message());
  const fs::path install_dir = install_dir_of(*exe);
  const auto app_data = platform::local_app_data();
  if (!app_data) co_return fail("LOCALAPPDATA not set");
  const fs::path data_dir = data_dir_under(*app_data);
  // Owner-only: it holds viewer, session and device ids and the log.
  if (auto made = platform::create_private_folders(data_dir); !made)
    co_return fail(made.error().message());
  // One an earlier version made with the umask's mode is narrowed too; the
  // folders above it are the user's own business.
  const auto narrowed = platform::narrow_own_folder(data_dir);

  // 4. Log.
  const runtime::Logger logger = runtime::open_logger(data_dir / kLogFileName, false);
  runtime::log_line(logger, "zentra-host 0.1." + std::to_string(kVersionCode) +
                                " starting (background=" + (background ? "true" : "false") + ")");
  if (!narrowed) runtime::log_line(logger, "data folder: " + narrowed.error().message());

  // 5. Single instance.
  auto lock = platform::InstanceLock::open(data_dir / kLockFileName);
  if (!lock) co_return fail(lock.error().message());
  auto locked = lock->try_lock();
  if (!locked) co_return fail(locked.error().message());
  if (*locked == platform::LockOutcome::held_elsewhere) {
    runtime::log_str(logger, "another Core host is already running");
    co_return std::expected<void, HostError>{};
  }

  // 6. Update, unless this process is itself the new build of a hand-over.
  if (!arguments.update_ready) {
    // Named first: g++ 12 mishandles braced temporaries inside a co_await.
    const StartupUpdateInputs update_inputs{.install_dir = install_dir,
                                            .data_dir = data_dir,
                                            .background = background,
                                            .logger = logger,
                                            .settings = settings};
    auto update = co_await run_startup_update(update_inputs, *lock);
    if (!update) co_return std::unexpected(update.error());
    if (*update == StartupUpdate::handed_over) co_return std::expected<void, HostError>{};
  }

  // 7. State.
  auto loaded = state::load_host_state(
      data_dir / kStateFileName,
      std::make_unique<state::DpapiProtector>(data_dir / platform::kDataProtectionKeyFile));
  if (!loaded) co_return fail(loaded.error().message());

  // 8. Shared objects.
  const state::HostStateHandle store = state::share_host_state(std::move(*loaded));
  const std::shared_ptr<viewer::AgentHub> hub = viewer::agent_hub_new();
  auto [shutdown_sender, shutdown] = runtime::make_watch(false);
  auto [registration_sender, registration] = runtime::make_watch<std::uint64_t>(0);
  auto [status_sender, status] = runtime::make_watch(network::idle_network_status());

  // Off the executors: the first browser invitation then finds the WebRTC
  // stack ready instead of paying for it in its answer. Joined when the host
  // stops; by then it has long finished.
  const viewer::WebWarmUp web_warm_up = viewer::WebWarmUp::start();

  // 9-11. The long-lived tasks, detached. Those on the workers each run on a
  // strand of their own: the branches a task races (a request or a child's
  // exit against the stop watch) then never run on both worker threads at
  // once, which a cancellation slot shared between them does not survive.
  const platform::AgentSocketPlace agent_socket = platform::agent_socket_place(data_dir);
  if (!agent_socket.passed_over.empty()) {
    runtime::log_line(logger, "agent socket: " + agent_socket.passed_over + "; using " +
                                  agent_socket.path.parent_path().string());
  }
  runtime::spawn(media, viewer::agent_pipe_server(agent_socket.path, logger, hub, shutdown));
  const fs::path agent_exe = install_dir / kAgentExeName;
  if (is_existing_file(agent_exe)) {
    runtime::spawn(runtime::connection_strand(workers),
                   agent_supervisor(agent_exe, logger, shutdown));
  }
  const platform::SasCallback sas = [] { return platform::send_sas(); };
  runtime::spawn(runtime::connection_strand(workers),
                 network::network_run({.data_dir = data_dir,
                                       .easytier_exe = find_easytier_exe(install_dir),
                                       .sas = sas,
                                       .logger = logger,
                                       .store = store,
                                       .hub = hub,
                                       .registration = std::move(registration),
                                       .status = std::move(status_sender),
                                       .shutdown = shutdown,
                                       .media = media}));

  // 12-13. Setup listener.
  const auto main_executor = co_await asio::this_coro::executor;
  auto listener = bind_setup_listener(main_executor);
  if (!listener) co_return std::unexpected(listener.error());
  error_code port_error;
  const auto local = listener->local_endpoint(port_error);
  if (port_error) co_return fail(port_error.message());
  const std::uint16_t port = local.port();
  SetupServiceInputs setup{.exe = *exe,
                           .store = store,
                           .network_status = std::move(status),
                           .registration = std::move(registration_sender),
                           .port = port,
                           .blocking_lane = blocking_lane,
                           .logger = logger,
                           .settings = settings};
  runtime::log_line(logger, "setup wizard listening on " + setup_url(port));

  // 14. Hand-over: the old build waits for this file.
  if (arguments.update_ready) {
    const auto limit = settings.hand_over_wait.value_or(kAgentAttachLimit);
    auto handed = co_await complete_hand_over(hub, *arguments.update_ready, limit);
    if (!handed) co_return std::unexpected(handed.error());
  }

  // 15. The setup page, unless started at log-on.
  if (!background) platform::open_browser(workers, setup_url(port));

  // 16. The setup wizard, until the host stops.
  co_await run_setup_service(*listener, std::move(setup), shutdown, workers);

  // 17. Stop whatever still listens.
  shutdown_sender.send(true);
  co_return std::expected<void, HostError>{};
}

}  // namespace zentra::host
