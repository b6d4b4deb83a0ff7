// zentra-host: process entry. Builds the runtime and runs the asynchronous main.
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "host/version.hpp"
#include "runtime/runtime.hpp"

namespace {

zentra::asio::awaitable<int> async_main(std::vector<std::string_view> args) {
  for (std::string_view arg : args) {
    if (arg == "--version") {
      std::printf("%s\n", zentra::host::version_line().c_str());
      co_return 0;
    }
  }
  std::fprintf(stderr, "zentra-host: the host service is not part of this build yet\n");
  co_return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto runtime = zentra::runtime::Runtime::build();
  if (!runtime) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", runtime.error().c_str());
    std::abort();
  }
  return (*runtime)->block_on(async_main(std::move(args)));
}
