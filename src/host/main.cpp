// zentra-host: the process entry.
#include <string>
#include <vector>

#include "host/host_main.hpp"
#include "platform/group_guard.hpp"

int main(int argc, char** argv) {
  // Before anything else: the guard of a process group is this executable
  // started again, and must run nothing of the host.
  zentra::platform::run_group_guard_if_asked(argc, argv);
  zentra::platform::set_group_guard_program(zentra::platform::kOwnExecutable);
  return zentra::host::host_main(std::vector<std::string>(argv, argv + argc));
}
