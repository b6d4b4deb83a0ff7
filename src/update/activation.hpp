// Handing over to a staged build: start its zentra-host.exe in hand-over mode
// (`--update-ready` and a ready-file path, `--background` passed on) in its
// own process group, wait up to 10 s for the ready file to hold its version
// code, and point the auto-start entry at it when auto-start is on. A failed
// hand-over ends the new build's whole process group and removes the stage.
// run_host calls `activate_update` with the single-instance lock released.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/io_error.hpp"
#include "platform/process.hpp"
#include "runtime/asio.hpp"
#include "update/staged_update.hpp"
#include "update/update_error.hpp"

namespace zentra::update {

inline constexpr std::chrono::milliseconds kReadyPoll{100};
inline constexpr std::chrono::seconds kReadyDeadline{10};
inline constexpr std::string_view kReadyFile = "ready";

// How a new build ended, in the updater's words: "exit code: N" for an exit;
// on Linux a child can also be ended by a signal, which reads as the process
// layer's "killed by signal N (SIGNAME)".
std::string exit_status_text(const platform::ExitStatus& status);

// Polls until the child has ended ("updated Core exited with {status}") or
// the file holds exactly `expected` (no trimming): the child first, then the
// file, then a 100 ms pause. No time limit of its own.
asio::awaitable<std::expected<void, UpdateError>> wait_for_ready_file(platform::Child& child,
                                                                      std::filesystem::path ready,
                                                                      std::string expected);

// The auto-start entry as the activation sees it (the platform's by default;
// tests give their own).
struct Autostart {
  std::function<bool()> is_enabled;
  std::function<std::expected<void, platform::IoError>(const std::filesystem::path& exe)> enable;
};
Autostart platform_autostart();

// Starts the staged build and waits for its ready file. Success keeps the
// stage (the new build runs from it) and leaves the new build running; every
// failure ends the new build's process group, removes the stage and the
// ready folder, and leaves the auto-start entry as it was. `ready_wait` bounds
// the wait for the ready file.
asio::awaitable<std::expected<void, UpdateError>> activate_update(
    const std::filesystem::path& data_dir, StagedUpdate staged, bool background,
    Autostart autostart = platform_autostart(),
    std::chrono::steady_clock::duration ready_wait = kReadyDeadline);

}  // namespace zentra::update
