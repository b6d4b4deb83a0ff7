#include "host/host_main.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/settings.hpp"
#include "host/arguments.hpp"
#include "host/run_host.hpp"
#include "host/update_service.hpp"
#include "host/version.hpp"
#include "platform/allocator.hpp"
#include "runtime/runtime.hpp"

namespace zentra::host {
namespace {

constexpr int kErrorExit = 1;

// Ends the process at once: running tasks are not stopped first. Children
// that must not outlive the host die with it through their parent-death
// signal.
[[noreturn]] void error_exit(const std::string& text) {
  std::fprintf(stderr, "zentra-host: %s\n", text.c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(kErrorExit);
}

}  // namespace

asio::awaitable<int> async_main(std::vector<std::string> args, asio::any_io_executor workers,
                                asio::any_io_executor media, runtime::BlockingLane& blocking_lane) {
  const HostArguments arguments = parse_arguments(args);
  if (arguments.version) {
    std::printf("%s\n", version_line().c_str());
    co_return 0;
  }
  if (arguments.check_update) {
    auto line = co_await check_update_once(base::read_settings());
    if (!line) error_exit(line.error().message());
    std::printf("%s\n", line->c_str());
    co_return 0;
  }
  auto ended =
      co_await run_host(std::move(args), std::move(workers), std::move(media), blocking_lane);
  if (!ended) error_exit(ended.error().message());
  co_return 0;
}

int host_main(std::vector<std::string> args) {
  // Before the runtime starts the first thread.
  platform::limit_allocator_arenas();
  auto runtime = runtime::Runtime::build();
  if (!runtime) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", runtime.error().c_str());
    std::abort();
  }
  return (*runtime)->block_on(async_main(std::move(args), (*runtime)->executor(),
                                         (*runtime)->media_executor(),
                                         (*runtime)->blocking_lane()));
}

}  // namespace zentra::host
