/*
 * Creates a folder path one part at a time with owner-only access, and narrows an existing folder
 * the host owns to that mode. Both functions report failures as an `IoError` that names the folder
 * and the operating system's cause.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/private_folder.hpp"
#include "platform/unique_fd.hpp"

namespace zentra::platform {
namespace {

namespace fs = std::filesystem;

// Owner may read, write and enter; group and others get nothing, though mkdir's mode is still
// reduced by the umask.
constexpr mode_t kPrivateFolderMode = 0700;

constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO;

IoError folder_error(const fs::path& folder, int error) {
  return IoError::other("create folder " + folder.string() + ": " +
                        IoError::from_os(error).message());
}

IoError narrow_error(const fs::path& folder, int error) {
  return IoError::other("narrow folder " + folder.string() + ": " +
                        IoError::from_os(error).message());
}

}  // namespace

std::expected<void, IoError> create_private_folders(const fs::path& folder) {
  fs::path prefix;
  for (const fs::path& part : folder.lexically_normal()) {
    // A path ending in a separator, such as "a/b/", normalizes to "a/b/", whose last element is
    // empty and is skipped here.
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

std::expected<void, IoError> narrow_own_folder(const fs::path& folder) {
  // Opened without following a link, so the checks and the change below
  // apply to the same folder, whatever is renamed meanwhile.
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    // A link, a non-folder or an absent path is left as it is and counts as success.
    if (error == ELOOP || error == ENOTDIR || error == ENOENT) return {};
    return std::unexpected(narrow_error(folder, error));
  }
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(narrow_error(folder, errno));
  // A folder owned by another user, or one already closed to group and others, is left unchanged.
  if (info.st_uid != ::geteuid() || (info.st_mode & kOthersBits) == 0) return {};
  if (::fchmod(fd.get(), kPrivateFolderMode) != 0)
    return std::unexpected(narrow_error(folder, errno));
  return {};
}

}  // namespace zentra::platform
