// Where the host finds itself and its per-user data: the running
// executable's path, and the per-user application-data folder that stands in
// for `LOCALAPPDATA`. `run_host` reads both at start-up.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "platform/io_error.hpp"

namespace zentra::platform {

// The full path of the running executable, links resolved.
std::expected<std::filesystem::path, IoError> current_executable();

// `LOCALAPPDATA` when set, else `$XDG_DATA_HOME`, else `$HOME/.local/share`;
// empty only when all three are unset (an empty value counts as unset).
std::optional<std::filesystem::path> local_app_data();

}  // namespace zentra::platform
