// The single-instance lock: an exclusive, non-blocking lock on a file in the
// data directory, held for the host's life. `run_host` takes it at start-up;
// the updater releases it for the new build and takes it again when the
// hand-over fails.
#pragma once

#include <expected>
#include <filesystem>

#include "platform/io_error.hpp"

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

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Closing the file releases the lock.
  ~InstanceLock();

  // Asks for the lock without waiting. Only "would block" means another
  // holder; any other refusal is an error.
  std::expected<LockOutcome, IoError> try_lock();
  std::expected<void, IoError> unlock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace zentra::platform
