#include <sys/stat.h>

#include <cerrno>

#include "platform/private_folder.hpp"

namespace zentra::platform {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kPrivateFolderMode = 0700;

IoError folder_error(const fs::path& folder, int error) {
  return IoError::other("create folder " + folder.string() + ": " +
                        IoError::from_os(error).message());
}

}  // namespace

std::expected<void, IoError> create_private_folders(const fs::path& folder) {
  fs::path prefix;
  for (const fs::path& part : folder.lexically_normal()) {
    if (part.empty()) continue;
    prefix /= part;
    if (::mkdir(prefix.c_str(), kPrivateFolderMode) == 0) continue;
    const int error = errno;
    if (error != EEXIST) return std::unexpected(folder_error(prefix, error));
    // Existing: only its kind matters; its mode is not ours to change.
    struct stat info{};
    if (::stat(prefix.c_str(), &info) != 0) return std::unexpected(folder_error(prefix, errno));
    if (!S_ISDIR(info.st_mode)) return std::unexpected(folder_error(prefix, ENOTDIR));
  }
  return {};
}

}  // namespace zentra::platform
