// group_guard: the group guard program of the tests, which run from test
// binaries rather than from the host (whose own executable is its guard).
// It is the platform's guard and nothing else; its parent must be one of the
// test binaries that start guarded groups (ZENTRA_GROUP_GUARD_PARENTS, the
// paths joined by ':'), as the host's guard's must be the host.
//
//   group_guard --zentra-group-guard   (started by spawn, in the group)
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/group_guard.hpp"

namespace {

std::vector<std::filesystem::path> test_binaries() {
  std::vector<std::filesystem::path> paths;
  std::string_view rest = ZENTRA_GROUP_GUARD_PARENTS;
  for (;;) {
    const auto colon = rest.find(':');
    paths.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) return paths;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  zentra::platform::run_group_guard_if_asked(argc, argv, test_binaries());
  std::fprintf(stderr, "usage: group_guard %s\n", zentra::platform::kGroupGuardArgument);
  return 2;
}
