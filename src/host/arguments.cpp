#include "host/arguments.hpp"

#include <algorithm>

namespace zentra::host {

HostArguments parse_arguments(const std::vector<std::string>& args) {
  HostArguments parsed;
  auto has = [&](const char* flag) { return std::ranges::find(args, flag) != args.end(); };
  parsed.version = has(kVersionFlag);
  parsed.check_update = has(kCheckUpdateFlag);
  parsed.background = has(kBackgroundFlag);
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == kUpdateReadyFlag) {
      parsed.update_ready = args[i + 1];
      break;
    }
  }
  return parsed;
}

}  // namespace zentra::host
