#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/file_io.hpp"
#include "platform/unique_fd.hpp"

namespace zentra::platform {
namespace {

constexpr mode_t kPrivateFileMode = 0600;
constexpr std::size_t kReadChunk = 64 * 1024;

std::unexpected<IoError> os_error() {
  return std::unexpected(IoError::from_os(errno));
}

std::expected<void, IoError> sync_folder(const std::filesystem::path& folder) {
  UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return os_error();
  if (::fsync(dir.get()) != 0) return os_error();
  return {};
}

constexpr mode_t kPlainFileMode = 0644;
constexpr mode_t kExecutableFileMode = 0755;

IoError too_large(std::size_t max_size) {
  return IoError::invalid_data("file is larger than " + std::to_string(max_size) + " bytes");
}

std::expected<void, IoError> write_all(const UniqueFd& file, base::ByteView bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t put = ::write(file.get(), bytes.data() + written, bytes.size() - written);
    if (put < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (put == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
    written += static_cast<std::size_t>(put);
  }
  return {};
}

// Writes everything and flushes it to the disk.
std::expected<void, IoError> write_and_sync(const UniqueFd& file, base::ByteView bytes) {
  if (auto put = write_all(file, bytes); !put) return put;
  if (::fsync(file.get()) != 0) return os_error();
  return {};
}

// Reads in chunks into `Buffer` (bytes or self-wiping bytes, whose growth
// wipes what it leaves).
template <class Buffer>
std::expected<Buffer, IoError> read_whole(const std::filesystem::path& path, std::size_t max_size) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return os_error();
  // Judged before anything is read; the loop below also stops at the limit,
  // as the file may grow while it is read.
  struct stat info{};
  if (::fstat(file.get(), &info) != 0) return os_error();
  if (S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) > max_size) {
    return std::unexpected(too_large(max_size));
  }
  Buffer out;
  std::size_t used = 0;
  while (true) {
    out.resize(used + kReadChunk);
    const ssize_t got = ::read(file.get(), out.data() + used, kReadChunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
    if (used > max_size) return std::unexpected(too_large(max_size));
  }
  out.resize(used);
  return out;
}

}  // namespace

std::expected<base::Bytes, IoError> read_file(const std::filesystem::path& path,
                                              std::size_t max_size) {
  return read_whole<base::Bytes>(path, max_size);
}

std::expected<base::SecretBytes, IoError> read_secret_file(const std::filesystem::path& path) {
  return read_whole<base::SecretBytes>(path, kNoSizeLimit);
}

std::expected<void, IoError> replace_file(const std::filesystem::path& target,
                                          const std::filesystem::path& temporary,
                                          base::ByteView bytes) {
  // Made afresh, never opened through a link: whatever sits at the temporary
  // name (a leftover, or a link planted to redirect the write and then be
  // renamed over the target) is removed first, and a link that reappears
  // meanwhile makes the create fail instead of being followed.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return os_error();
  UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       kPrivateFileMode));
  if (file.get() < 0) return os_error();
  if (auto synced = write_and_sync(file, bytes); !synced) return synced;
  if (file.close() != 0) return os_error();
  if (::rename(temporary.c_str(), target.c_str()) != 0) return os_error();
  // The rename is durable only once the folder's entry is on disk too.
  return sync_folder(target.parent_path());
}

std::expected<bool, IoError> create_file_once(const std::filesystem::path& target,
                                              const std::filesystem::path& temporary,
                                              base::ByteView bytes) {
  ::unlink(temporary.c_str());  // a leftover of an interrupted attempt
  std::expected<void, IoError> written;
  {
    UniqueFd file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode));
    if (file.get() < 0) return os_error();
    written = write_and_sync(file, bytes);
    if (written && file.close() != 0) written = os_error();
  }
  if (!written) {
    ::unlink(temporary.c_str());
    return std::unexpected(written.error());
  }
  // Unlike a rename, a link refuses to replace a target that appeared meanwhile.
  const bool linked = ::link(temporary.c_str(), target.c_str()) == 0;
  const int link_errno = errno;
  ::unlink(temporary.c_str());
  if (!linked) {
    if (link_errno == EEXIST) return false;
    return std::unexpected(IoError::from_os(link_errno));
  }
  if (auto synced = sync_folder(target.parent_path()); !synced) {
    return std::unexpected(synced.error());
  }
  return true;
}

std::expected<NewFile, IoError> NewFile::create(const std::filesystem::path& path, FileMode mode) {
  const mode_t bits = mode == FileMode::Executable ? kExecutableFileMode : kPlainFileMode;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits));
  if (!fd) return os_error();
  return NewFile(std::move(fd));
}

std::expected<void, IoError> NewFile::write(base::ByteView bytes) {
  return write_all(fd_, bytes);
}

std::expected<void, IoError> NewFile::close() {
  if (fd_.close() != 0) return os_error();
  return {};
}

}  // namespace zentra::platform
