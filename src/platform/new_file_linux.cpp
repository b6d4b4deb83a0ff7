/*
 * Creates a file that must not exist yet, writes it in full and closes it, through one owned
 * descriptor. create opens it; write may be called any number of times; close ends it and reports
 * the close's own failure. A move hands the descriptor over and leaves -1 behind, so only one
 * object ever closes it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/new_file.hpp"

namespace zentra::platform {
namespace {

constexpr mode_t kPlainMode = 0644;
constexpr mode_t kExecutableMode = 0755;

}  // namespace

std::expected<NewFile, IoError> NewFile::create(const std::filesystem::path& path, FileMode mode) {
  const mode_t bits = mode == FileMode::Executable ? kExecutableMode : kPlainMode;
  // O_EXCL makes any existing entry of that name fail the open, links included; the umask then
  // trims the bits, so 0644 under umask 077 becomes 0600.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits);
  if (fd < 0) return std::unexpected(IoError::from_os(errno));
  return NewFile(fd);
}

NewFile::NewFile(NewFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

NewFile::~NewFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, IoError> NewFile::write(base::ByteView bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    // A short write leaves the rest for the next round, and an interrupted one is retried.
    const ssize_t put = ::write(fd_, bytes.data() + written, bytes.size() - written);
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_os(errno));
    }
    if (put == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
    written += static_cast<std::size_t>(put);
  }
  return {};
}

std::expected<void, IoError> NewFile::close() {
  // The descriptor is set to -1 first, so the destructor never closes it again, even when this
  // close fails.
  if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(IoError::from_os(errno));
  return {};
}

}  // namespace zentra::platform
