#include "runtime/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/clock.hpp"

namespace zentra::runtime {
namespace {

// Only the user the host runs as may read what it logs.
constexpr mode_t kLogFileMode = 0600;

// Writes the whole buffer, repeating after partial and interrupted writes; a
// failure drops the rest of the line. Returns the bytes written.
std::size_t write_all(int fd, std::string_view data) {
  std::size_t written = 0;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.remove_prefix(static_cast<std::size_t>(n));
    written += static_cast<std::size_t>(n);
  }
  return written;
}

// Opens the log for appending without following a symbolic link in its
// place; anything but a regular file (a FIFO would block the writer) is
// refused. A file made by an older build with wider access is narrowed.
int open_log_file(const std::string& path, std::uint64_t& size) {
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
  size = static_cast<std::uint64_t>(info.st_size);
  return fd;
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

Logger open_logger(const std::string& path, bool echo_to_stderr, std::uint64_t max_file_bytes) {
  Logger logger;
  logger.sink_ = std::make_shared<Logger::Sink>(path, max_file_bytes);
  logger.echo_to_stderr_ = echo_to_stderr;
  logger.sink_->fd = open_log_file(path, logger.sink_->size);
  return logger;
}

void log_str(const Logger& logger, std::string_view message) {
  const std::string seconds = std::to_string(base::unix_seconds_now());
  std::string line;
  line.reserve(seconds.size() + message.size() + 2);
  line.append(seconds).append(" ").append(message).append("\n");
  if (logger.echo_to_stderr_) (void)write_all(STDERR_FILENO, line);
  if (!logger.sink_) return;
  Logger::Sink& sink = *logger.sink_;
  // Starting the new file happens under the same lock as every write, so no
  // line is split between two files or lost while the files change places.
  std::lock_guard lock(sink.mutex);
  const bool full = sink.fd >= 0 && sink.size > 0 && sink.size + line.size() > sink.max_file_bytes;
  if (full) {
    // rename replaces a link at the previous file's name rather than
    // following it. Another process may have deleted the log: then there is
    // nothing to keep, and a new file is started all the same.
    (void)::rename(sink.path.c_str(), (sink.path + std::string(kLogPreviousSuffix)).c_str());
    ::close(sink.fd);
    sink.fd = -1;
    sink.reopen = true;
  }
  if (sink.fd < 0 && sink.reopen) {
    sink.fd = open_log_file(sink.path, sink.size);
    if (sink.fd >= 0) sink.reopen = false;
  }
  if (sink.fd >= 0) sink.size += write_all(sink.fd, line);
}

}  // namespace zentra::runtime
