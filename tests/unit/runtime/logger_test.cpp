#include "runtime/logger.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace zentra::runtime {
namespace {

namespace fs = std::filesystem;

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("zentra-log-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST_F(LoggerTest, LineFormatAppendsAndKeepsMessagesAsGiven) {
  const fs::path path = dir_ / "host-plugin.log";
  { std::ofstream(path) << "earlier\n"; }
  Logger logger = open_logger(path.string(), false);
  ASSERT_TRUE(logger.has_file());
  log_str(logger, "quic: hello");
  log_line(logger, "");
  log_str(logger, "two\nlines");
  const std::string text = read(path);
  EXPECT_TRUE(std::regex_match(
      text, std::regex("earlier\n[0-9]+ quic: hello\n[0-9]+ \n[0-9]+ two\nlines\n")))
      << text;
}

TEST_F(LoggerTest, MissingFolderGivesALoggerWithoutFile) {
  const fs::path path = dir_ / "absent" / "host-plugin.log";
  Logger logger = open_logger(path.string(), false);
  EXPECT_FALSE(logger.has_file());
  log_str(logger, "dropped");
  log_str(Logger(), "dropped too");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(LoggerTest, ConcurrentWritersNeverInterleaveWithinALine) {
  const fs::path path = dir_ / "host-plugin.log";
  Logger logger = open_logger(path.string(), false);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([logger, t] {
      const std::string body(3000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i)
        log_str(logger, body);
    });
  }
  for (auto& t : threads)
    t.join();
  std::istringstream lines(read(path));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    const auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos);
    const std::string body = line.substr(space + 1);
    ASSERT_EQ(body.size(), 3000u);
    ASSERT_EQ(body.find_first_not_of(body[0]), std::string::npos) << "interleaved line";
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(LoggerTest, AnotherProcessMayDeleteTheFileWhileItIsOpen) {
  const fs::path path = dir_ / "host-plugin.log";
  Logger logger = open_logger(path.string(), false);
  log_str(logger, "before");
  fs::remove(path);
  log_str(logger, "after");  // goes to the unlinked file; must not fail
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace zentra::runtime
