// A host logger writing to a private temporary file, read back as the list of
// messages without their time stamps, for tests that pin log lines. Shared by
// every test folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "runtime/logger.hpp"

namespace zentra::testing {

class CapturedLog {
 public:
  CapturedLog() {
    path_ = std::filesystem::temp_directory_path() /
            ("zentra-log-" + std::to_string(base::random_u64()));
    std::filesystem::remove(path_);
    logger_ = runtime::open_logger(path_.string(), false);
  }
  ~CapturedLog() { std::filesystem::remove(path_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  const runtime::Logger& logger() const { return logger_; }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) {
      const auto space = line.find(' ');
      out.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return out;
  }

 private:
  std::filesystem::path path_;
  runtime::Logger logger_;
};

}  // namespace zentra::testing
