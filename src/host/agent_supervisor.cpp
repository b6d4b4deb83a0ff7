#include "host/agent_supervisor.hpp"

#include <variant>

namespace zentra::host {

platform::Command agent_command(const std::filesystem::path& agent_exe) {
  return {.program = agent_exe,
          .args = {kAgentArgument},
          .stdin_mode = platform::Stdio::null,
          .stdout_mode = platform::Stdio::null,
          .stderr_mode = platform::Stdio::null,
          .die_with_parent = true,
          .kill_on_drop = true};
}

asio::awaitable<void> agent_supervisor(std::filesystem::path agent_exe, runtime::Logger logger,
                                       runtime::ShutdownWatch shutdown) {
  const auto executor = co_await asio::this_coro::executor;
  const platform::Command command = agent_command(agent_exe);
  for (;;) {
    // A stop already sent must not start another agent.
    if (shutdown.borrow()) co_return;
    auto child = platform::spawn(executor, command);
    if (!child) {
      runtime::log_line(logger, "spawn agent failed: " + child.error().message());
    } else {
      auto event = co_await runtime::select(child->exited(), runtime::stop_branch(shutdown));
      if (std::holds_alternative<runtime::Stopped>(event)) {
        co_await child->kill_and_wait();
        co_return;
      }
    }
    if (co_await runtime::sleep_or_shutdown(shutdown, kAgentRestartDelay)) co_return;
  }
}

}  // namespace zentra::host
