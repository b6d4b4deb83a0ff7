#include "runtime/logger.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "base/clock.hpp"

namespace zentra::runtime {
namespace {

// Only the user the host runs as may read what it logs.
constexpr mode_t kLogFileMode = 0600;
// Switches of file one line may go through before it is dropped: each one
// means another writer moved the file aside between this one's open and its
// lock, so only writers that fill whole files that fast come near it.
constexpr int kMaxFileSwitches = 8;
// The first line of a file started anew because the full one could not be
// kept; the reason follows.
constexpr std::string_view kNotKeptLine = "log: could not keep the full log as ";
// The first line written after lines were dropped for another process's hold
// on the file: "{kDroppedLine}{N}{kDroppedLineHeld}{first}{kDroppedLineTo}{last}",
// the unix seconds of the first and the last dropped line.
constexpr std::string_view kDroppedLine = "log: dropped ";
constexpr std::string_view kDroppedLineHeld = " lines while another process held the log, from ";
constexpr std::string_view kDroppedLineTo = " to ";
// The pause between tries at a lock another writer holds: the hold of a
// writer that is only writing a line is far shorter.
constexpr std::chrono::milliseconds kLockPoll{2};

// Writes the whole buffer, repeating after partial and interrupted writes; a
// failure drops the rest of the line.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string format_line(std::string_view message,
                        std::uint64_t unix_seconds = base::unix_seconds_now()) {
  const std::string seconds = std::to_string(unix_seconds);
  std::string line;
  line.reserve(seconds.size() + message.size() + 2);
  line.append(seconds).append(" ").append(message).append("\n");
  return line;
}

// Opens the log for appending without following a symbolic link in its
// place; anything but a regular file (a FIFO would block the writer) is
// refused. A file made by an older build with wider access is narrowed.
int open_log_file(const std::string& path) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
             kLogFileMode);
  if (fd < 0) return -1;
  struct stat info{};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  if ((info.st_mode & 0777) != kLogFileMode) (void)::fchmod(fd, kLogFileMode);
  return fd;
}

// One try at the exclusive lock of an open log file, without waiting. When
// locking fails for another reason than another holder (a file system
// without locks), the line is written all the same.
bool try_lock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return errno != EWOULDBLOCK;
  }
  return true;
}

// Takes the exclusive lock of an open log file, waiting for another writer's
// hold for at most `wait.limit` when `may_wait`. One try comes first, so an
// uncontended line costs one call. Returns false when the lock stayed held.
bool lock_file(int fd, const LogLockWait& wait, bool may_wait) {
  if (try_lock(fd)) return true;
  if (!may_wait) return false;
  for (std::chrono::milliseconds waited{0}; waited < wait.limit;) {
    const std::chrono::milliseconds pause = std::min(kLockPoll, wait.limit - waited);
    if (wait.pause) {
      wait.pause(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
    waited += pause;
    if (try_lock(fd)) return true;
  }
  return false;
}

// Releases the lock lock_file took at the end of a scope. Every writer of the
// file takes it, in this process or another, so a check of the path and the
// write or switch that follows it see no other writer in between.
class FileUnlock {
 public:
  explicit FileUnlock(int fd) : fd_(fd) {}
  ~FileUnlock() { (void)::flock(fd_, LOCK_UN); }
  FileUnlock(const FileUnlock&) = delete;
  FileUnlock& operator=(const FileUnlock&) = delete;

 private:
  int fd_;
};

// Whether the path names another file than the open one, or none: another
// writer moved it aside or someone deleted it. A path that cannot be looked
// at (a folder without search access) keeps the open file.
bool path_moved(const std::string& path, const struct stat& open_file) {
  struct stat named{};
  if (::lstat(path.c_str(), &named) != 0) return errno == ENOENT;
  return named.st_dev != open_file.st_dev || named.st_ino != open_file.st_ino;
}

// The full file could not be moved aside (a folder in the way, a folder the
// host may no longer change): empty it and carry on in it, which needs
// nothing but the open file and keeps it bounded. Writers in other processes
// append to the same file and need not switch. Returns false when even that
// failed; the line is then dropped rather than grow the file.
bool start_anew(int fd, const std::string& previous, int rename_error) {
  if (::ftruncate(fd, 0) != 0) return false;
  write_all(fd, format_line(std::string(kNotKeptLine) + previous + " (" +
                            std::generic_category().message(rename_error) + "); started it anew"));
  return true;
}

enum class Step { done, switch_file, held_elsewhere };

// One try at writing `line` into the open file, under its lock.
Step write_locked(const std::string& path, std::uint64_t max_file_bytes, int fd,
                  std::string_view line, const LogLockWait& wait, bool may_wait) {
  if (!lock_file(fd, wait, may_wait)) return Step::held_elsewhere;
  const FileUnlock unlock(fd);
  struct stat open_file{};
  if (::fstat(fd, &open_file) != 0) return Step::done;
  if (path_moved(path, open_file)) return Step::switch_file;
  // The size of the file itself, not what this writer put into it: others
  // append to it as well.
  const auto size = static_cast<std::uint64_t>(open_file.st_size);
  if (size > 0 && size + line.size() > max_file_bytes) {
    // rename replaces a link at the previous file's name rather than
    // following it.
    const std::string previous = path + std::string(kLogPreviousSuffix);
    if (::rename(path.c_str(), previous.c_str()) == 0) return Step::switch_file;
    const int rename_error = errno;
    // Deleted since the check: the path's new file is started.
    if (rename_error == ENOENT) return Step::switch_file;
    if (!start_anew(fd, previous, rename_error)) return Step::done;
  }
  write_all(fd, line);
  return Step::done;
}

}  // namespace

bool Logger::has_file() const {
  if (!sink_) return false;
  std::lock_guard lock(sink_->mutex);
  return sink_->fd >= 0;
}

Logger::Sink::~Sink() {
  if (fd >= 0) ::close(fd);
}

Logger open_logger(const std::string& path, bool echo_to_stderr, std::uint64_t max_file_bytes,
                   LogLockWait lock_wait) {
  Logger logger;
  logger.sink_ = std::make_shared<Logger::Sink>(path, max_file_bytes, std::move(lock_wait));
  logger.echo_to_stderr_ = echo_to_stderr;
  logger.sink_->fd = open_log_file(path);
  return logger;
}

void log_str(const Logger& logger, std::string_view message) {
  const std::uint64_t now = base::unix_seconds_now();
  const std::string line = format_line(message, now);
  if (logger.echo_to_stderr_) write_all(STDERR_FILENO, line);
  if (!logger.sink_) return;
  Logger::Sink& sink = *logger.sink_;
  // Switching files happens under the same mutex as every write, so no line
  // is split between two files or lost while the files change places.
  std::lock_guard lock(sink.mutex);
  // After one line waited in vain, the lines that follow only try the lock
  // until it is free, so a long hold stalls the host once, not once per line.
  // Once it is, the count goes in first, with the same write, and with the
  // span of the drops: its own time is this line's, maybe long after the hold.
  const bool may_wait = sink.dropped == 0;
  std::string with_count;
  if (!may_wait) {
    with_count =
        format_line(std::string(kDroppedLine) + std::to_string(sink.dropped) +
                        std::string(kDroppedLineHeld) + std::to_string(sink.first_dropped_at) +
                        std::string(kDroppedLineTo) + std::to_string(sink.last_dropped_at),
                    now) +
        line;
  }
  const std::string_view text = may_wait ? std::string_view(line) : with_count;
  for (int switches = 0; switches <= kMaxFileSwitches; ++switches) {
    if (sink.fd < 0) {
      if (!sink.reopen) return;
      sink.fd = open_log_file(sink.path);
      if (sink.fd < 0) return;
    }
    const Step step =
        write_locked(sink.path, sink.max_file_bytes, sink.fd, text, sink.lock_wait, may_wait);
    if (step == Step::held_elsewhere) {
      // The times are the lines' own, read before the mutex, so threads may
      // bring them out of order: the span keeps the earliest and the latest.
      if (sink.dropped++ == 0) {
        sink.first_dropped_at = sink.last_dropped_at = now;
      } else {
        sink.first_dropped_at = std::min(sink.first_dropped_at, now);
        sink.last_dropped_at = std::max(sink.last_dropped_at, now);
      }
      return;
    }
    if (step == Step::done) {
      sink.dropped = 0;
      return;
    }
    // Closed only once its lock is released: the descriptor's number may be
    // reused at once.
    ::close(sink.fd);
    sink.fd = -1;
    sink.reopen = true;
  }
}

}  // namespace zentra::runtime
