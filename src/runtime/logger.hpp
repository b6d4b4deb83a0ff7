// The host's shared log sink. Every component logs through `log_str` or
// `log_line`: one line "{unix_seconds} {message}\n" appended to the log file
// under a mutex. Logging never fails: a missing file or a failed write is
// silently skipped. A Logger is a small value; copies share one sink.
//
// The file is private to the user (created 0600, a symbolic link in its place
// is never followed) and bounded: past kLogFileMaxBytes the next line starts a
// new file and the full one is kept once as "{path}.1", so a host left alone
// for months keeps at most two files of that size. When the full file cannot
// be moved aside, it is emptied and started anew rather than left to grow.
//
// More than one process may write the same log: a second start logs before it
// finds the instance lock taken, and during a hand-over both builds run. Each
// line is written under an exclusive lock of the open file (flock), after a
// check that the path still names that file; a writer that finds the file
// moved aside or gone opens the path anew. No line therefore goes into a file
// after another writer has moved it aside, and only the file a writer has
// just checked is ever moved, so no writer's lines are lost between switches.
//
// Another process may also hold that lock as long as it likes. A line waits
// for it at most kLogLockWaitLimit; one that finds it still held is dropped
// and counted, and so, without waiting, is every line after it until the lock
// is found free. The count is then written first: "log: dropped {N} lines
// while another process held the log, from {first} to {last}", where first
// and last are the unix seconds the first and the last dropped line were
// logged at. The count line itself carries the time of the line it goes in
// with, which may come long after the hold ended. A held log thus stalls the
// host's tasks for one wait, not one wait per line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zentra::runtime {

// The size past which the log starts a new file.
inline constexpr std::uint64_t kLogFileMaxBytes = 8 * 1024 * 1024;
// Appended to the path of the one previous file that is kept.
inline constexpr std::string_view kLogPreviousSuffix = ".1";
// The longest a line waits for another process's hold on the log file.
inline constexpr std::chrono::milliseconds kLogLockWaitLimit{100};

// How a line waits for the log file's lock: up to `limit`, in pauses that
// `pause` sleeps (the calling thread's sleep when empty; tests pass one that
// counts them, or frees the lock).
struct LogLockWait {
  std::chrono::milliseconds limit = kLogLockWaitLimit;
  std::function<void(std::chrono::milliseconds)> pause;
};

class Logger {
 public:
  // A logger that writes nowhere (tests, tools).
  Logger() = default;
  bool has_file() const;

 private:
  friend Logger open_logger(const std::string& path, bool echo_to_stderr,
                            std::uint64_t max_file_bytes, LogLockWait lock_wait);
  friend void log_str(const Logger& logger, std::string_view message);

  struct Sink {
    Sink(std::string path, std::uint64_t max_file_bytes, LogLockWait lock_wait)
        : path(std::move(path)), max_file_bytes(max_file_bytes), lock_wait(std::move(lock_wait)) {}
    ~Sink();
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    std::mutex mutex;
    const std::string path;
    const std::uint64_t max_file_bytes;
    const LogLockWait lock_wait;
    int fd = -1;  // guarded by mutex
    // Set once the open file was given up for the one the path names: later
    // lines open the path again while that fails.
    bool reopen = false;
    // Lines dropped because another process held the file's lock past the
    // wait; while there are any, lines do not wait for it again.
    std::uint64_t dropped = 0;  // guarded by mutex
    // The unix seconds of the earliest and the latest of those lines.
    std::uint64_t first_dropped_at = 0;  // guarded by mutex
    std::uint64_t last_dropped_at = 0;   // guarded by mutex
  };
  std::shared_ptr<Sink> sink_;
  bool echo_to_stderr_ = false;
};

// Opens `path` for appending (created 0600 if missing; a symbolic link or
// anything but a regular file is an open error). An open error yields a
// logger without a file; it is not reported. `max_file_bytes` is the size
// past which a new file is started (tests pass a small one); `lock_wait` how
// a line waits for another process's hold on the file.
Logger open_logger(const std::string& path, bool echo_to_stderr,
                   std::uint64_t max_file_bytes = kLogFileMaxBytes, LogLockWait lock_wait = {});

void log_str(const Logger& logger, std::string_view message);
inline void log_line(const Logger& logger, std::string message) {
  log_str(logger, message);
}

}  // namespace zentra::runtime
