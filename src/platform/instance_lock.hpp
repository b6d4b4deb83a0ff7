// The single-instance lock: an exclusive, non-blocking lock on a file in the
// data directory, held for the host's life. `run_host` takes it at start-up;
// the updater releases it for the new build and takes it again when the
// hand-over fails.
#pragma once

#include <expected>
#include <filesystem>

#include "platform/io_error.hpp"
#include "platform/unique_fd.hpp"

namespace zentra::platform {

enum class LockOutcome {
  acquired,
  // Another process holds the lock: another host is running.
  held_elsewhere,
};

class InstanceLock {
 public:
  // Opens (creates when missing, never truncates) the lock file. Its content
  // is never read or written.
  static std::expected<InstanceLock, IoError> open(const std::filesystem::path& path);

  // Closing the file (dropping the lock object) releases the lock.

  // Asks for the lock without waiting. Only "would block" means another
  // holder; any other refusal is an error.
  std::expected<LockOutcome, IoError> try_lock();
  std::expected<void, IoError> unlock();

 private:
  explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace zentra::platform
