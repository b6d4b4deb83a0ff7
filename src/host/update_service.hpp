// Where the host meets its updater: the release check of `--check-update`
// and the check, download and activation at start-up. The updater lives in
// update/; these two functions are the only places that call it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "base/settings.hpp"
#include "host/host_error.hpp"
#include "platform/instance_lock.hpp"
#include "runtime/asio.hpp"
#include "runtime/logger.hpp"

namespace zentra::host {

// `--check-update`: the line to print ("Orvix Remote Core update: ... (verified)"
// or "Orvix Remote Core 0.1.N is current"), or the error that ends the
// process with exit code 1.
asio::awaitable<std::expected<std::string, HostError>> check_update_once(base::Settings settings);

struct StartupUpdateInputs {
  std::filesystem::path install_dir;
  std::filesystem::path data_dir;
  bool background = false;
  runtime::Logger logger;
  // The release server's address and the hand-over's wait.
  base::Settings settings;
};

enum class StartupUpdate {
  // No newer build was activated: start-up goes on with this one.
  keep_running,
  // A newer build took over: this process ends with exit code 0.
  handed_over,
};

// The start-up update (normal mode only). It may release `lock` for the new
// build and must hold it again whenever it returns `keep_running`.
asio::awaitable<std::expected<StartupUpdate, HostError>> run_startup_update(
    const StartupUpdateInputs& inputs, platform::InstanceLock& lock);

}  // namespace zentra::host
