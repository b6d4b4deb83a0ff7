#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/instance_lock.hpp"

namespace zentra::platform {
namespace {

constexpr mode_t kLockFileMode = 0600;

}  // namespace

std::expected<InstanceLock, IoError> InstanceLock::open(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kLockFileMode));
  if (!fd) return std::unexpected(IoError::from_os(errno));
  return InstanceLock(std::move(fd));
}

std::expected<LockOutcome, IoError> InstanceLock::try_lock() {
  int result = 0;
  do {
    result = ::flock(fd_.get(), LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return LockOutcome::acquired;
  if (errno == EWOULDBLOCK) return LockOutcome::held_elsewhere;
  return std::unexpected(IoError::from_os(errno));
}

std::expected<void, IoError> InstanceLock::unlock() {
  if (::flock(fd_.get(), LOCK_UN) != 0) return std::unexpected(IoError::from_os(errno));
  return {};
}

}  // namespace zentra::platform
