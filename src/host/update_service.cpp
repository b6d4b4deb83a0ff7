/*
 * Connects the host to the updater in two ways: a one-shot release check that reports a line of
 * text, and the start-up sequence of check, stage and activate. At start-up, every check, download
 * or staging failure is logged, and start-up goes on with the installed build. Before activation
 * the instance lock is released so the new build can take it. If activation fails, the lock is
 * taken again, and not getting it back is the only failure that becomes an error.
 */
#include "host/update_service.hpp"

#include <utility>

#include "base/settings.hpp"
#include "host/version.hpp"
#include "runtime/log_excerpt.hpp"
#include "update/activation.hpp"
#include "update/release_check.hpp"
#include "update/release_client.hpp"
#include "update/release_config.hpp"
#include "update/staged_update.hpp"

namespace zentra::host {
namespace {

// The lock refusals after a failed hand-over, in the runtime's words.
constexpr std::string_view kRelockWouldBlock =
    "lock acquisition failed because the operation would block";
// Fixed texts, so the error reported when the lock cannot be retaken does not depend on the lock's
// own message: I/O error when try_lock fails, would-block when another process holds it.
constexpr std::string_view kRelockIoError = "lock acquisition failed due to I/O error";

// Both paths build the same config: the release address from settings, this build's version code
// to compare against, and the trusted release keys.
update::ReleaseConfig release_config(const base::Settings& settings) {
  return update::ReleaseConfig{.base_url = settings.release_base_url,
                               .version_code = kVersionCode,
                               .trusted_keys = update::build_release_keys()};
}

void log_update_failure(const runtime::Logger& logger, const update::UpdateError& error) {
  runtime::log_line(
      logger, "Core update check or download failed: " + runtime::log_excerpt(error.message()));
}

}  // namespace

asio::awaitable<std::expected<std::string, HostError>> check_update_once(base::Settings settings) {
  auto client = update::make_release_client();
  if (!client) co_return std::unexpected(HostError(client.error().message()));
  const update::ReleaseConfig config = release_config(settings);
  auto found = co_await update::check_for_update(*client, config);
  if (!found) co_return std::unexpected(HostError(found.error().message()));
  // found is an optional release inside the expected: a value means a newer release that passed
  // verification, and empty means none.
  if (*found) co_return "Orvix Remote Core update: " + (*found)->version_name + " (verified)";
  co_return version_line() + " is current";
}

asio::awaitable<std::expected<StartupUpdate, HostError>> run_startup_update(
    const StartupUpdateInputs& inputs, platform::InstanceLock& lock) {
  const runtime::Logger& logger = inputs.logger;
  auto client = update::make_release_client();
  if (!client) {
    log_update_failure(logger, client.error());
    co_return StartupUpdate::keep_running;
  }
  const update::ReleaseConfig config = release_config(inputs.settings);
  auto found = co_await update::check_for_update(*client, config);
  if (!found) {
    log_update_failure(logger, found.error());
    co_return StartupUpdate::keep_running;
  }
  // No newer release: the lock was never released, so returning keep_running here still leaves it
  // held.
  if (!*found) co_return StartupUpdate::keep_running;
  auto staged = co_await update::stage_update(*client, config, inputs.data_dir, **found);
  if (!staged) {
    log_update_failure(logger, staged.error());
    co_return StartupUpdate::keep_running;
  }

  // The new build takes the lock while this one waits for it.
  if (auto unlocked = lock.unlock(); !unlocked)
    co_return std::unexpected(HostError(unlocked.error().message()));
  // Read before the staged update is moved into activate_update.
  const std::int64_t new_version = staged->version_code;
  const auto ready_wait = inputs.settings.hand_over_wait.value_or(update::kReadyDeadline);
  auto activated =
      co_await update::activate_update(inputs.data_dir, std::move(*staged), inputs.background,
                                       update::platform_autostart(), ready_wait);
  if (activated) {
    runtime::log_line(logger, "Core updated to 0.1." + std::to_string(new_version));
    co_return StartupUpdate::handed_over;
  }
  // The hand-over's own text (a path, an exit status, an OS error): as it is.
  runtime::log_line(
      logger, "Core activation failed; keeping installed build: " + activated.error().message());
  // Activation failed after the unlock, so the lock must be held again before returning
  // keep_running; another process may have taken it in the meantime.
  auto relocked = lock.try_lock();
  if (!relocked) co_return std::unexpected(HostError(std::string(kRelockIoError)));
  if (*relocked == platform::LockOutcome::held_elsewhere)
    co_return std::unexpected(HostError(std::string(kRelockWouldBlock)));
  co_return StartupUpdate::keep_running;
}

}  // namespace zentra::host
