// et_runner_probe: runs the EasyTier runner with a fixed grant until it is
// killed, so that a test can end the host side abruptly (SIGKILL) and check
// that no easytier-core survives it.
//
//   et_runner_probe EASYTIER_CORE CONFIG_PATH
#include <boost/asio/io_context.hpp>
#include <iostream>

#include "cloud/easytier_runner.hpp"
#include "platform/group_guard.hpp"
#include "runtime/asio.hpp"

int main(int argc, char** argv) {
  using namespace zentra;
  // As in the host: the core's group guard is this executable started again.
  platform::run_group_guard_if_asked(argc, argv);
  platform::set_group_guard_program(platform::kOwnExecutable);
  if (argc != 3) {
    std::cerr << "usage: et_runner_probe EASYTIER_CORE CONFIG_PATH\n";
    return 2;
  }
  asio::io_context context;
  auto [stop_tx, stop_rx] = runtime::make_watch(false);
  auto [status_tx, status_rx] = runtime::make_watch<cloud::EtStatus>(cloud::et_state::Starting{});
  auto fetch = [](const std::vector<std::string>&)
      -> asio::awaitable<std::expected<state::EtGrant, cloud::ServerApiError>> {
    state::EtGrant grant;
    grant.network_name = "probe";
    grant.credential = base::SecretString("probe-credential");
    grant.expires_at = "2099-01-01T00:00:00Z";
    grant.ipv4 = "10.144.0.9/24";
    co_return grant;
  };
  asio::co_spawn(
      context,
      cloud::easytier_run(fetch, {argv[1], argv[2]}, "probe-host", {}, std::chrono::seconds(2),
                          std::move(status_tx), std::move(stop_rx), runtime::Logger()),
      asio::detached);
  context.run();
  return 0;
}
