// zentra-host: the process entry.
#include <string>
#include <vector>

#include "host/host_main.hpp"

int main(int argc, char** argv) {
  return zentra::host::host_main(std::vector<std::string>(argv, argv + argc));
}
