// setup_harness: the setup wizard's server as the host runs it, for the
// browser tests until the host binary serves it: a host state in the given
// folder, the settings from the environment (ZENTRA_SIGN_IN_URL,
// ZENTRA_SIGN_IN_CLIENT_ID, ZENTRA_API_URL, SSL_CERT_FILE), a listener on
// 127.0.0.1 with a port of the system's choice, the accept loop on the main
// thread and the connections on two workers. Ends when standard input closes.
//
//   setup_harness --data-dir DIR
//
// Output: one line {"type":"ready","port":N} once it listens.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "base/settings.hpp"
#include "network/network_status.hpp"
#include "platform/data_protection.hpp"
#include "runtime/runtime.hpp"
#include "runtime/signals.hpp"
#include "setup/setup_context.hpp"
#include "setup/setup_server.hpp"
#include "state/host_state_store.hpp"
#include "state/shared_host_state.hpp"
#include "state/state_protector.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zentra;

int usage() {
  std::cerr << "usage: setup_harness --data-dir DIR\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--data-dir") return usage();
  const fs::path data_dir = argv[2];
  fs::create_directories(data_dir);

  auto store = state::load_host_state(
      data_dir / state::kHostStateFile,
      std::make_unique<state::DpapiProtector>(data_dir / platform::kDataProtectionKeyFile));
  if (!store) {
    std::cerr << "setup_harness: " << store.error().message() << "\n";
    return 1;
  }
  auto runtime = runtime::Runtime::build();
  if (!runtime) {
    std::cerr << "setup_harness: " << runtime.error() << "\n";
    return 1;
  }
  auto [network_tx, network_rx] = runtime::make_watch(network::idle_network_status());
  auto [registration_tx, registration_rx] = runtime::make_watch<std::uint64_t>(0);
  auto [shutdown_tx, shutdown_rx] = runtime::make_watch(false);

  return (*runtime)->block_on([&]() -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor listener(executor, {asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t port = listener.local_endpoint().port();
    auto context = std::make_shared<setup::SetupContext>(
        fs::absolute(argv[0]), state::share_host_state(std::move(*store)), std::move(network_rx),
        std::move(registration_tx), port, base::read_settings());
    std::cout << "{\"type\":\"ready\",\"port\":" << port << "}" << std::endl;

    // Standard input closing is the harness's stop signal.
    std::thread stdin_watch([sender = &shutdown_tx] {
      for (int c; (c = std::getchar()) != EOF;) {
      }
      sender->send(true);
    });
    co_await setup::setup_accept_loop(listener, context, std::move(shutdown_rx), (*runtime)->executor());
    stdin_watch.join();
    co_return 0;
  }());
}
