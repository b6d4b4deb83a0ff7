#include "runtime/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.hpp"

namespace zentra::runtime {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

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
  {
    std::ofstream(path) << "earlier\n";
  }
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

TEST_F(LoggerTest, AFileDeletedWhileOpenIsStartedAnew) {
  const fs::path path = dir_ / "host-plugin.log";
  Logger logger = open_logger(path.string(), false);
  log_str(logger, "before");
  fs::remove(path);
  // Not into the deleted file, which nobody can read any more.
  log_str(logger, "after");
  EXPECT_TRUE(std::regex_match(read(path), std::regex("[0-9]+ after\n"))) << read(path);
  EXPECT_EQ(mode_of(path), 0600u);
}

// Every line of both files, each checked to be whole: "{seconds} {body}" where
// the body is one character repeated.
std::vector<std::string> whole_lines(const std::string& text) {
  std::vector<std::string> bodies;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    EXPECT_NE(space, std::string::npos) << line;
    if (space == std::string::npos) continue;
    std::string body = line.substr(space + 1);
    EXPECT_FALSE(body.empty());
    EXPECT_EQ(body.find_first_not_of(body.front()), std::string::npos) << "torn line " << line;
    bodies.push_back(std::move(body));
  }
  return bodies;
}

TEST_F(LoggerTest, AFullFileIsKeptOnceAndANewOneStarted) {
  const fs::path path = dir_ / "host-plugin.log";
  const fs::path previous = dir_ / "host-plugin.log.1";
  constexpr std::uint64_t kLimit = 1000;
  Logger logger = open_logger(path.string(), false, kLimit);
  // 100 lines of about 50 bytes: several new files, only the last two kept.
  for (int i = 0; i < 100; ++i)
    log_str(logger, std::string(38, static_cast<char>('A' + i % 26)));
  ASSERT_TRUE(fs::exists(previous));
  EXPECT_LE(fs::file_size(path), kLimit);
  EXPECT_LE(fs::file_size(previous), kLimit);
  EXPECT_GT(fs::file_size(previous), kLimit - 50) << "a file is filled before the next starts";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
  const auto older = whole_lines(read(previous));
  const auto newer = whole_lines(read(path));
  ASSERT_FALSE(newer.empty());
  EXPECT_EQ(newer.back(), std::string(38, static_cast<char>('A' + 99 % 26)))
      << "the newest line is last";
  // The two files hold the latest lines in order, without a gap between them.
  std::vector<std::string> all = older;
  all.insert(all.end(), newer.begin(), newer.end());
  for (std::size_t i = 0; i < all.size(); ++i) {
    const int written = 100 - static_cast<int>(all.size() - i);
    EXPECT_EQ(all[i].front(), static_cast<char>('A' + written % 26)) << i;
  }
  // A line longer than the limit still goes whole into a file of its own.
  log_str(logger, std::string(3000, 'z'));
  EXPECT_EQ(whole_lines(read(path)), std::vector<std::string>{std::string(3000, 'z')});
}

TEST_F(LoggerTest, ConcurrentWritersLoseNoLineWhenTheFileChanges) {
  const fs::path path = dir_ / "host-plugin.log";
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  constexpr std::size_t kBody = 100;
  // About 1.5 limits of lines in all: exactly one new file, so every line
  // must be in one of the two.
  constexpr std::uint64_t kLimit = kThreads * kLines * (kBody + 12) * 2 / 3;
  Logger logger = open_logger(path.string(), false, kLimit);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([logger, t] {
      for (int i = 0; i < kLines; ++i)
        log_str(logger, std::string(kBody, static_cast<char>('a' + t)));
    });
  }
  for (auto& t : threads)
    t.join();
  const auto older = whole_lines(read(dir_ / "host-plugin.log.1"));
  const auto newer = whole_lines(read(path));
  EXPECT_LE(fs::file_size(path), kLimit);
  EXPECT_LE(fs::file_size(dir_ / "host-plugin.log.1"), kLimit);
  std::map<char, int> per_thread;
  for (const auto* lines : {&older, &newer})
    for (const auto& body : *lines) {
      EXPECT_EQ(body.size(), kBody);
      ++per_thread[body.front()];
    }
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(per_thread[static_cast<char>('a' + t)], kLines);
}

// Writers that share one log path as two processes do: each its own Logger,
// so its own open file, and only the file lock between them.
class SharedLogTest : public LoggerTest {
 protected:
  static constexpr std::uint64_t kLimit = 2000;

  fs::path path() const { return dir_ / "host-plugin.log"; }
  fs::path previous() const { return dir_ / "host-plugin.log.1"; }

  // "w{writer} n={number} " padded to about 50 bytes with the writer's letter.
  static std::string numbered(char writer, int number) {
    const std::string head = std::string("w") + writer + " n=" + std::to_string(number) + " ";
    return head + std::string(40 - head.size(), writer);
  }

  // Both kept files, older first, hold for each writer an unbroken run of its
  // numbered lines that ends with its last one: no line lost in between.
  void expect_no_line_lost(const std::map<char, int>& last_numbers) {
    ASSERT_TRUE(fs::is_regular_file(previous()));
    EXPECT_LE(fs::file_size(path()), kLimit);
    EXPECT_LE(fs::file_size(previous()), kLimit);
    EXPECT_GT(fs::file_size(previous()), kLimit - 100) << "the kept file was filled";
    std::map<char, std::vector<int>> seen;
    static const std::regex kLine("[0-9]+ w(.) n=([0-9]+) .*");
    for (const fs::path& file : {previous(), path()}) {
      std::istringstream lines(read(file));
      for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, kLine)) << "torn line " << line;
        seen[match[1].str()[0]].push_back(std::stoi(match[2].str()));
      }
    }
    for (const auto& [writer, last] : last_numbers) {
      SCOPED_TRACE(std::string("writer ") + writer);
      const std::vector<int>& numbers = seen[writer];
      ASSERT_FALSE(numbers.empty());
      EXPECT_EQ(numbers.back(), last);
      for (std::size_t i = 1; i < numbers.size(); ++i)
        ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "lines lost before line " << numbers[i];
    }
  }
};

TEST_F(SharedLogTest, TwoWritersTakingTurnsLoseNoLineAcrossSwitches) {
  // About 20 files' worth. The second writer writes three lines to the
  // first's one, so each keeps switching while the other still has the full
  // file open.
  Logger first = open_logger(path().string(), false, kLimit);
  Logger second = open_logger(path().string(), false, kLimit);
  constexpr int kRounds = 100;
  int next_second = 0;
  for (int i = 0; i < kRounds; ++i) {
    log_str(first, numbered('a', i));
    for (int k = 0; k < 3; ++k)
      log_str(second, numbered('b', next_second++));
  }
  expect_no_line_lost({{'a', kRounds - 1}, {'b', next_second - 1}});
}

TEST_F(SharedLogTest, WritersInThreadsLoseNoLineAcrossSwitches) {
  const std::string writers = "abc";
  constexpr int kLines = 300;
  std::vector<Logger> loggers;
  // A writer preempted while it holds the lock (a busy machine) must not make
  // another drop a line here: they wait as long as it takes.
  const LogLockWait patient{.limit = std::chrono::minutes(1)};
  for (std::size_t i = 0; i < writers.size(); ++i)
    loggers.push_back(open_logger(path().string(), false, kLimit, patient));
  std::latch start(static_cast<std::ptrdiff_t>(writers.size()));
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < writers.size(); ++w) {
    threads.emplace_back([&, w] {
      start.arrive_and_wait();
      for (int i = 0; i < kLines; ++i)
        log_str(loggers[w], numbered(writers[w], i));
    });
  }
  for (auto& t : threads)
    t.join();
  // One more line each, so that every writer has lines among the kept ones
  // however the threads were scheduled.
  std::map<char, int> last_numbers;
  for (std::size_t w = 0; w < writers.size(); ++w) {
    log_str(loggers[w], numbered(writers[w], kLines));
    last_numbers[writers[w]] = kLines;
  }
  expect_no_line_lost(last_numbers);
}

// Another process's hold on the log file, as `flock -x host-plugin.log`
// takes it: a lock on an open file description of its own.
class Holder {
 public:
  explicit Holder(const fs::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_GE(fd_, 0);
    take();
  }
  ~Holder() { ::close(fd_); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  void take() { EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0); }
  void release() { EXPECT_EQ(::flock(fd_, LOCK_UN), 0); }

 private:
  int fd_;
};

// Another process in the middle of a switch holds the file's lock: a line
// waits for it rather than go into a file that is being moved aside.
TEST_F(SharedLogTest, ALineWaitsForAShortHoldOfAnotherWriter) {
  Holder holder(path());
  int pauses = 0;
  const LogLockWait wait{.pause = [&](std::chrono::milliseconds) {
    EXPECT_EQ(read(path()), "") << "written while another writer held the file";
    if (++pauses == 3) holder.release();
  }};
  Logger logger = open_logger(path().string(), false, kLimit, wait);
  log_str(logger, "held back");
  EXPECT_EQ(pauses, 3);
  EXPECT_TRUE(std::regex_match(read(path()), std::regex("[0-9]+ held back\n"))) << read(path());
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// The message of a log line "{unix_seconds} {message}", and its seconds.
std::string message_of(const std::string& line) {
  return line.substr(line.find(' ') + 1);
}
std::uint64_t seconds_of(const std::string& line) {
  return std::stoull(line.substr(0, line.find(' ')));
}

// The messages of the log's lines, without their time stamps.
std::vector<std::string> messages_of(const std::string& text) {
  std::vector<std::string> messages;
  for (const std::string& line : lines_of(text))
    messages.push_back(message_of(line));
  return messages;
}

// What a count line written after dropped lines says: "log: dropped {lines}
// lines while another process held the log, from {first} to {last}".
struct DroppedCount {
  std::uint64_t lines = 0;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

std::optional<DroppedCount> dropped_count_of(const std::string& message) {
  static const std::regex kCount(
      "log: dropped ([0-9]+) lines while another process held the log, from ([0-9]+) to "
      "([0-9]+)");
  std::smatch match;
  if (!std::regex_match(message, match, kCount)) return std::nullopt;
  return DroppedCount{std::stoull(match[1].str()), std::stoull(match[2].str()),
                      std::stoull(match[3].str())};
}

bool is_count_line(const std::string& message) {
  return message.starts_with("log: dropped ");
}

TEST_F(SharedLogTest, ALongHoldStallsOneLineOnlyAndTheDroppedOnesAreCounted) {
  Holder holder(path());
  std::chrono::milliseconds paused{0};
  bool release_when_paused = false;
  const LogLockWait wait{.pause = [&](std::chrono::milliseconds pause) {
    paused += pause;
    if (release_when_paused) holder.release();
  }};
  Logger logger = open_logger(path().string(), false, kLogFileMaxBytes, wait);
  for (int i = 0; i < 20; ++i)
    log_str(logger, "held back " + std::to_string(i));
  EXPECT_EQ(paused, kLogLockWaitLimit) << "only the first line waits";
  EXPECT_EQ(read(path()), "") << "written while another process held the file";

  holder.release();
  log_str(logger, "after 1");
  log_str(logger, "after 2");
  const std::vector<std::string> messages = messages_of(read(path()));
  ASSERT_EQ(messages.size(), 3u) << read(path());
  const auto count = dropped_count_of(messages[0]);
  ASSERT_TRUE(count) << messages[0];
  EXPECT_EQ(count->lines, 20u);
  EXPECT_EQ(std::vector<std::string>(messages.begin() + 1, messages.end()),
            (std::vector<std::string>{"after 1", "after 2"}));

  // Lines wait again once the lock was found free, and the count is not
  // written twice.
  paused = {};
  holder.take();
  release_when_paused = true;
  log_str(logger, "after a short hold");
  EXPECT_GT(paused.count(), 0);
  EXPECT_EQ(messages_of(read(path())).back(), "after a short hold");
  EXPECT_EQ(std::ranges::count_if(messages_of(read(path())), is_count_line), 1);
}

// The count goes in with the next line that gets through, maybe long after
// the hold ended, so it says itself when the drops began and ended. Whole
// seconds are crossed on purpose between the first drop, the last one and
// the line after the hold, so that each must carry its own second: the test
// waits up to two seconds of wall time, but its verdict never depends on how
// fast the machine runs.
TEST_F(SharedLogTest, TheCountSaysWhenTheDropsBeganAndEnded) {
  Holder holder(path());
  const LogLockWait no_real_wait{.pause = [](std::chrono::milliseconds) {}};
  Logger logger = open_logger(path().string(), false, kLogFileMaxBytes, no_real_wait);
  const auto next_second_after = [](std::uint64_t seconds) {
    while (base::unix_seconds_now() <= seconds)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return base::unix_seconds_now();
  };

  const std::uint64_t first_from = base::unix_seconds_now();
  log_str(logger, "dropped first");
  const std::uint64_t first_to = base::unix_seconds_now();
  const std::uint64_t last_from = next_second_after(first_to);
  log_str(logger, "dropped second");
  log_str(logger, "dropped last");
  const std::uint64_t last_to = base::unix_seconds_now();
  const std::uint64_t after_from = next_second_after(last_to);
  holder.release();
  log_str(logger, "after the hold");

  const std::vector<std::string> lines = lines_of(read(path()));
  ASSERT_EQ(lines.size(), 2u) << read(path());
  const auto count = dropped_count_of(message_of(lines[0]));
  ASSERT_TRUE(count) << lines[0];
  EXPECT_EQ(count->lines, 3u);
  EXPECT_GE(count->first, first_from) << lines[0];
  EXPECT_LE(count->first, first_to) << lines[0];
  EXPECT_GE(count->last, last_from) << lines[0];
  EXPECT_LE(count->last, last_to) << lines[0];
  // The count line itself carries the time it was written at.
  EXPECT_GE(seconds_of(lines[0]), after_from) << lines[0];
  EXPECT_EQ(seconds_of(lines[0]), seconds_of(lines[1]));
}

// Logging threads stand for the host's tasks; they sleep for real here.
TEST_F(SharedLogTest, TasksThatLogGoOnWhileAnotherProcessHoldsTheLog) {
  Holder holder(path());
  Logger logger = open_logger(path().string(), false);
  constexpr int kThreads = 4;
  constexpr int kLines = 50;
  const std::uint64_t started_at = base::unix_seconds_now();
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < kThreads; ++t) {
    tasks.push_back(std::async(std::launch::async, [logger, t] {
      for (int i = 0; i < kLines; ++i)
        log_str(logger, "task " + std::to_string(t) + " line " + std::to_string(i));
    }));
  }
  // Generous: a line that waited for the hold would keep its task here for good.
  const auto generous = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool all_returned = true;
  for (auto& task : tasks)
    all_returned = task.wait_until(generous) == std::future_status::ready && all_returned;
  EXPECT_TRUE(all_returned) << "a task stayed in the log while another process held it";
  EXPECT_EQ(read(path()), "");
  holder.release();
  for (auto& task : tasks)
    task.wait();
  const std::uint64_t ended_at = base::unix_seconds_now();
  log_str(logger, "after the hold");
  const std::vector<std::string> messages = messages_of(read(path()));
  if (all_returned) {
    ASSERT_EQ(messages.size(), 2u) << read(path());
    const auto count = dropped_count_of(messages[0]);
    ASSERT_TRUE(count) << messages[0];
    EXPECT_EQ(count->lines, static_cast<std::uint64_t>(kThreads * kLines));
    // The tasks' lines come in any order; the span still runs forwards.
    EXPECT_LE(started_at, count->first) << messages[0];
    EXPECT_LE(count->first, count->last) << messages[0];
    EXPECT_LE(count->last, ended_at) << messages[0];
    EXPECT_EQ(messages[1], "after the hold");
  }
}

TEST_F(LoggerTest, AFileThatCannotBeKeptIsStartedAnewAndStaysBounded) {
  const fs::path path = dir_ / "host-plugin.log";
  const fs::path previous = dir_ / "host-plugin.log.1";
  // A folder at the kept file's name: every move aside fails.
  fs::create_directory(previous);
  constexpr std::uint64_t kLimit = 1000;
  Logger logger = open_logger(path.string(), false, kLimit);
  for (int i = 0; i < 100; ++i) {
    log_str(logger, std::string(38, static_cast<char>('A' + i % 26)));
    ASSERT_LE(fs::file_size(path), kLimit) << "after line " << i;
  }
  EXPECT_TRUE(fs::is_directory(previous));
  EXPECT_TRUE(fs::is_empty(previous));
  std::istringstream lines(read(path));
  std::string first;
  std::getline(lines, first);
  EXPECT_TRUE(std::regex_match(
      first, std::regex("[0-9]+ log: could not keep the full log as " + previous.string() +
                        " \\(Is a directory\\); started it anew")))
      << first;
  std::stringstream rest;
  rest << lines.rdbuf();
  const auto after = whole_lines(rest.str());
  ASSERT_GT(after.size(), 5u);
  for (std::size_t i = 0; i < after.size(); ++i) {
    const int written = 100 - static_cast<int>(after.size() - i);
    EXPECT_EQ(after[i], std::string(38, static_cast<char>('A' + written % 26))) << i;
  }
}

TEST_F(LoggerTest, TheFileIsPrivateAndALinkInItsPlaceIsNeverFollowed) {
  const fs::path path = dir_ / "host-plugin.log";
  const fs::path target = dir_ / "elsewhere";
  {
    std::ofstream(target) << "keep\n";
  }

  // Created private, whatever the umask allows.
  const mode_t old_mask = ::umask(0);
  Logger created = open_logger(path.string(), false, 200);
  ::umask(old_mask);
  ASSERT_TRUE(created.has_file());
  EXPECT_EQ(mode_of(path), 0600u);
  created = Logger();

  // A file left readable by others is narrowed.
  fs::permissions(path, fs::perms(0644));
  EXPECT_TRUE(open_logger(path.string(), false).has_file());
  EXPECT_EQ(mode_of(path), 0600u);

  // A link at the kept file's name is replaced when a new file starts.
  fs::create_symlink(target, dir_ / "host-plugin.log.1");
  Logger rotating = open_logger(path.string(), false, 200);
  for (int i = 0; i < 10; ++i)
    log_str(rotating, std::string(40, 'r'));
  EXPECT_FALSE(fs::is_symlink(dir_ / "host-plugin.log.1"));
  EXPECT_EQ(mode_of(dir_ / "host-plugin.log.1"), 0600u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read(target), "keep\n");
  rotating = Logger();

  // A link at the log's own name is an open error, and nothing is written
  // through it.
  fs::remove(path);
  fs::create_symlink(target, path);
  Logger linked = open_logger(path.string(), false);
  EXPECT_FALSE(linked.has_file());
  log_str(linked, "must not arrive");
  EXPECT_EQ(read(target), "keep\n");

  // Neither is anything but a regular file (a FIFO would block the writer).
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(open_logger(path.string(), false).has_file());
}

TEST(LoggerLimits, PinnedSizes) {
  EXPECT_EQ(kLogFileMaxBytes, 8u * 1024 * 1024);
  EXPECT_EQ(kLogPreviousSuffix, ".1");
  EXPECT_EQ(kLogLockWaitLimit, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace zentra::runtime
