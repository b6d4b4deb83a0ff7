// A private temporary folder for one test, removed with everything in it when
// the test ends; plus whole-file read and write helpers. Used by every test
// that touches files (state, platform, logger, agent pipe, end-to-end).
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/random.hpp"

namespace zentra::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "zentra-test-")
      : path_(std::filesystem::temp_directory_path() /
              (std::string(prefix) + std::to_string(base::random_u64()))) {
    std::filesystem::create_directories(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace zentra::testing
