#include <cstdlib>

#include "platform/browser.hpp"
#include "platform/process.hpp"

namespace zentra::platform {

void open_browser(const asio::any_io_executor& executor, const std::string& url) {
  const char* path_list = std::getenv("PATH");
  const auto opener = find_on_path(kBrowserOpener, path_list != nullptr ? path_list : "");
  if (!opener) return;
  auto child = spawn(executor, {.program = *opener,
                                .args = {url},
                                .stdin_mode = Stdio::inherit,
                                .stdout_mode = Stdio::inherit,
                                .stderr_mode = Stdio::inherit,
                                .kill_on_drop = false});
  if (!child) return;
  // Only to reap it: its end is of no interest.
  asio::co_spawn(
      executor,
      [](Child opened) -> asio::awaitable<void> { co_await opened.wait(); }(std::move(*child)),
      asio::detached);
}

}  // namespace zentra::platform
