#include "update/activation.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "platform/autostart.hpp"
#include "platform/file_io.hpp"
#include "platform/process_group.hpp"
#include "runtime/deadline.hpp"

namespace zentra::update {
namespace {

// The wait of `wait_for_ready_file`, cut off at `deadline` when one is given.
// Between passes it pauses 100 ms, or less when the deadline comes first.
asio::awaitable<std::expected<void, UpdateError>> poll_ready_file(
    platform::Child& child, const std::filesystem::path& ready, const std::string& expected,
    std::optional<runtime::TimePoint> deadline) {
  while (true) {
    // Left unreaped: a failed hand-over still kills the child's group, whose
    // number the unreaped child keeps from being reused.
    auto ended = child.peek_exit();
    if (!ended) co_return std::unexpected(UpdateError(ended.error().message()));
    if (*ended) co_return std::unexpected(UpdateError::new_build_exited(exit_status_text(**ended)));

    auto content = platform::read_file(ready);
    if (content && base::as_chars(*content) == expected)
      co_return std::expected<void, UpdateError>{};

    auto pause = runtime::Duration(kReadyPoll);
    if (deadline) {
      const runtime::Duration left = runtime::time_left(*deadline);
      if (left == runtime::Duration::zero())
        co_return std::unexpected(UpdateError::deadline_elapsed());
      pause = std::min(pause, left);
    }
    co_await runtime::sleep_for(pause);
  }
}

std::vector<std::string> new_build_arguments(const std::filesystem::path& ready, bool background) {
  std::vector<std::string> args = {"--update-ready", ready.string()};
  if (background) args.emplace_back("--background");
  return args;
}

}  // namespace

std::string exit_status_text(const platform::ExitStatus& status) {
  if (status.code) return "exit code: " + std::to_string(*status.code);
  return status.to_string();
}

asio::awaitable<std::expected<void, UpdateError>> wait_for_ready_file(platform::Child& child,
                                                                      std::filesystem::path ready,
                                                                      std::string expected) {
  co_return co_await poll_ready_file(child, ready, expected, std::nullopt);
}

Autostart platform_autostart() {
  return Autostart{
      .is_enabled = [] { return platform::is_autostart_enabled(); },
      .enable = [](const std::filesystem::path& exe) { return platform::set_autostart(exe, true); },
  };
}

asio::awaitable<std::expected<void, UpdateError>> activate_update(
    const std::filesystem::path& data_dir, StagedUpdate staged, bool background,
    Autostart autostart, std::chrono::steady_clock::duration ready_wait) {
  // The stage and the ready folder go when this returns, unless kept.
  auto ready_folder = TempFolder::create(data_dir, kTempFolderPrefix);
  if (!ready_folder) co_return std::unexpected(ready_folder.error());
  std::error_code error;
  const std::filesystem::path ready =
      std::filesystem::absolute(ready_folder->path() / kReadyFile, error);
  if (error) co_return std::unexpected(UpdateError::from_os(error));
  const std::filesystem::path stage = std::filesystem::absolute(staged.stage.path(), error);
  if (error) co_return std::unexpected(UpdateError::from_os(error));
  const std::filesystem::path executable = stage / kHostExecutable;

  platform::Command command{
      .program = executable,
      .args = new_build_arguments(ready, background),
      .cwd = stage,
      .new_process_group = true,
      .die_with_parent = false,
      .kill_on_drop = false,
  };
  auto child = platform::spawn(co_await asio::this_coro::executor, command);
  if (!child) co_return std::unexpected(UpdateError(child.error().message()));

  const std::string expected = std::to_string(staged.version_code);
  auto handed_over = co_await poll_ready_file(*child, ready, expected, runtime::now() + ready_wait);
  if (handed_over && autostart.is_enabled()) {
    if (auto pointed = autostart.enable(executable); !pointed)
      handed_over = std::unexpected(UpdateError(pointed.error().message()));
  }
  if (!handed_over) {
    // Everything the new build started is in its group; a failure to signal
    // it is ignored, as is a build that has ended already.
    (void)platform::kill_process_group(*child);
    co_await child->kill_and_wait();
    co_return std::unexpected(handed_over.error());
  }
  staged.stage.keep();
  co_return std::expected<void, UpdateError>{};
}

}  // namespace zentra::update
