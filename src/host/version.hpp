// The build's version, as shown by `--version` and compared by the updater.
#pragma once

#include <cstdint>
#include <string>

namespace zentra::host {

inline constexpr std::uint32_t kVersionCode = ZENTRA_VERSION_CODE;

inline std::string version_line() {
  return "Orvix Remote Core 0.1." + std::to_string(kVersionCode);
}

}  // namespace zentra::host
