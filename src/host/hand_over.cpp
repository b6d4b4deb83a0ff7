#include "host/hand_over.hpp"

#include <string>
#include <variant>

#include "base/bytes.hpp"
#include "host/version.hpp"
#include "platform/file_io.hpp"
#include "runtime/deadline.hpp"
#include "runtime/select.hpp"

namespace zentra::host {

asio::awaitable<void> wait_for_agent_attach(std::shared_ptr<viewer::AgentHub> hub) {
  while (!viewer::agent_attached(*hub)) {
    co_await runtime::sleep_for(kAgentAttachPoll);
  }
}

asio::awaitable<std::expected<void, HostError>> complete_hand_over(
    std::shared_ptr<viewer::AgentHub> hub, std::filesystem::path ready_file,
    std::chrono::steady_clock::duration limit) {
  auto outcome = co_await runtime::select(
      runtime::AwaitBranch<std::monostate>(
          [](std::shared_ptr<viewer::AgentHub> h) -> asio::awaitable<std::monostate> {
            co_await wait_for_agent_attach(std::move(h));
            co_return std::monostate{};
          }(hub)),
      runtime::sleep_branch(limit));
  if (std::holds_alternative<runtime::Elapsed>(outcome)) {
    co_return std::unexpected(HostError("updated Core could not attach its capture agent"));
  }
  const std::string code = std::to_string(kVersionCode);
  std::filesystem::path temporary = ready_file;
  temporary += ".tmp";
  auto written = platform::replace_file(ready_file, temporary, base::as_bytes(code));
  if (!written) co_return std::unexpected(HostError(written.error().message()));
  co_return std::expected<void, HostError>{};
}

}  // namespace zentra::host
