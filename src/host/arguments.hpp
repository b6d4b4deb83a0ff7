// The host's command line. Arguments are compared exactly; argument 0 (the
// program path) takes part in every scan, and unknown arguments are ignored.
// `async_main` reads the one-shot options, `run_host` the modes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zentra::host {

inline constexpr const char* kVersionFlag = "--version";
inline constexpr const char* kCheckUpdateFlag = "--check-update";
inline constexpr const char* kBackgroundFlag = "--background";
inline constexpr const char* kUpdateReadyFlag = "--update-ready";

struct HostArguments {
  bool version = false;
  bool check_update = false;
  // The browser is not opened (the autostart entry starts the host so).
  bool background = false;
  // Hand-over mode: the ready file named after the first `--update-ready`
  // that has an argument after it.
  std::optional<std::string> update_ready;
};

HostArguments parse_arguments(const std::vector<std::string>& args);

}  // namespace zentra::host
