// group_guard: the group guard program of the tests, which run from test
// binaries rather than from the host (whose own executable is its guard).
// It is the platform's guard and nothing else.
//
//   group_guard --zentra-group-guard   (started by spawn, in the group)
#include <cstdio>

#include "platform/group_guard.hpp"

int main(int argc, char** argv) {
  zentra::platform::run_group_guard_if_asked(argc, argv);
  std::fprintf(stderr, "usage: group_guard %s\n", zentra::platform::kGroupGuardArgument);
  return 2;
}
