// Folders the host makes for itself. Each missing folder of a path is created
// owner-only (0700) whatever the umask; a folder that already exists keeps its
// mode, as it may be a shared one (a 1777 runtime folder, the user's data
// home) that is not the host's to change. run_host makes its data folder with
// it, the agent socket's listener its folder, the updater its releases folder.
#pragma once

#include <expected>
#include <filesystem>

#include "platform/io_error.hpp"

namespace zentra::platform {

// Creates `folder` and its missing parents, each 0700. Existing folders are
// left as they are; a path part that exists and is not a folder fails with
// "create folder {path}: {cause}".
std::expected<void, IoError> create_private_folders(const std::filesystem::path& folder);

}  // namespace zentra::platform
