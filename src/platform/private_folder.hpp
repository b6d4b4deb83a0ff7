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

// Makes an existing folder of the host's own owner-only (0700), as it would
// have been made: an earlier version made it with the umask's mode (0755),
// which lets other users list the names in it. Only a folder that belongs to
// the process's user is changed; a link is not followed, and a link, a
// missing path or another user's folder is left as it is. A change that
// fails is "narrow folder {path}: {cause}".
std::expected<void, IoError> narrow_own_folder(const std::filesystem::path& folder);

}  // namespace zentra::platform
