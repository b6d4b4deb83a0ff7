#include "runtime/logger.hpp"

#include <cerrno>

#include "base/clock.hpp"

namespace zentra::runtime {
namespace {

// Writes the whole buffer, repeating after partial and interrupted writes; a
// failure drops the rest of the line.
void write_all(std::FILE* file, std::string_view data) {
  while (!data.empty()) {
    const std::size_t n = std::fwrite(data.data(), 1, data.size(), file);
    if (n == 0) {
      if (errno == EINTR && std::ferror(file)) {
        std::clearerr(file);
        continue;
      }
      std::clearerr(file);
      return;
    }
    data.remove_prefix(n);
  }
}

}  // namespace

Logger::Sink::~Sink() {
  if (file != nullptr) std::fclose(file);
}

Logger open_logger(const std::string& path, bool echo_to_stderr) {
  Logger logger;
  logger.sink_ = std::make_shared<Logger::Sink>();
  logger.echo_to_stderr_ = echo_to_stderr;
  // "a": every write lands at the end; "e": not inherited by child processes.
  if (std::FILE* file = std::fopen(path.c_str(), "ae")) {
    // Unbuffered, so that a line is in the file as soon as the call returns.
    std::setvbuf(file, nullptr, _IONBF, 0);
    logger.sink_->file = file;
  }
  return logger;
}

void log_str(const Logger& logger, std::string_view message) {
  const std::string seconds = std::to_string(base::unix_seconds_now());
  std::string line;
  line.reserve(seconds.size() + message.size() + 2);
  line.append(seconds).append(" ").append(message).append("\n");
  if (logger.echo_to_stderr_) write_all(stderr, line);
  if (!logger.sink_) return;
  std::lock_guard lock(logger.sink_->mutex);
  if (logger.sink_->file != nullptr) write_all(logger.sink_->file, line);
}

}  // namespace zentra::runtime
