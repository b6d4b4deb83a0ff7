// The host's shared log sink. Every component logs through `log_str` or
// `log_line`: one line "{unix_seconds} {message}\n" appended to the log file
// under a mutex. Logging never fails: a missing file or a failed write is
// silently skipped. A Logger is a small value; copies share one sink.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zentra::runtime {

class Logger {
 public:
  // A logger that writes nowhere (tests, tools).
  Logger() = default;
  bool has_file() const { return sink_ && sink_->file != nullptr; }

 private:
  friend Logger open_logger(const std::string& path, bool echo_to_stderr);
  friend void log_str(const Logger& logger, std::string_view message);

  struct Sink {
    ~Sink();
    std::mutex mutex;
    std::FILE* file = nullptr;
  };
  std::shared_ptr<Sink> sink_;
  bool echo_to_stderr_ = false;
};

// Opens `path` for appending (created if missing). An open error yields a
// logger without a file; it is not reported.
Logger open_logger(const std::string& path, bool echo_to_stderr);

void log_str(const Logger& logger, std::string_view message);
inline void log_line(const Logger& logger, std::string message) {
  log_str(logger, message);
}

}  // namespace zentra::runtime
