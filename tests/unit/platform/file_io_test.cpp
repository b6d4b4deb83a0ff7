#include "platform/file_io.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/random.hpp"

namespace zentra::platform {
namespace {

namespace fs = std::filesystem;

class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zentra-file-io-" + std::to_string(base::random_u64()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

std::string text_of(const base::Bytes& bytes) {
  return std::string(base::as_chars(bytes));
}

TEST_F(FileIoTest, ReadReportsMissingFilesAsNotFoundAndOtherFailuresAsOther) {
  auto missing = read_file(dir_ / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  auto folder = read_file(dir_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(folder.error().message(), "Is a directory (os error 21)");

  std::ofstream(dir_ / "empty").close();
  auto empty = read_file(dir_ / "empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(FileIoTest, CreateOnceKeepsTheFirstContentAndLeavesNoTemporaryFile) {
  const fs::path target = dir_ / "key";
  const fs::path temporary = dir_ / "key.new";
  std::ofstream(temporary) << "leftover of an interrupted attempt";
  EXPECT_EQ(create_file_once(target, temporary, base::as_bytes("first")), true);
  EXPECT_EQ(create_file_once(target, temporary, base::as_bytes("second")), false);
  EXPECT_EQ(read_secret_file(target).value().chars(), "first");
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto no_folder =
      create_file_once(dir_ / "absent" / "key", dir_ / "absent" / "key.new", base::as_bytes("x"));
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().kind(), IoErrorKind::NotFound);
}

// The size limit holds for files whose size is not known up front too.
TEST_F(FileIoTest, ReadStopsAtItsLimit) {
  const fs::path small = dir_ / "small";
  ASSERT_TRUE(replace_file(small, dir_ / "small.tmp", base::as_bytes("12345")));
  EXPECT_EQ(text_of(read_file(small, 5).value()), "12345");
  auto over = read_file(small, 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "file is larger than 4 bytes");
  auto endless = read_file("/dev/zero", 100'000);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().kind(), IoErrorKind::InvalidData);
}

TEST_F(FileIoTest, ReplaceWritesThroughTheTemporaryFileAndLeavesNoTwin) {
  const fs::path target = dir_ / "state.bin";
  const fs::path temporary = dir_ / "state.tmp";
  const std::string big(200'000, 'x');  // more than one read chunk
  ASSERT_TRUE(replace_file(target, temporary, base::as_bytes(big)));
  ASSERT_TRUE(replace_file(target, temporary, base::as_bytes("second")));
  EXPECT_EQ(text_of(read_file(target).value()), "second");
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FileIoTest, FailedRenameKeepsTheTargetAndLeavesTheNewContentInTheTemporaryFile) {
  const fs::path target = dir_ / "state.bin";
  const fs::path temporary = dir_ / "state.tmp";
  fs::create_directories(target / "inside");  // a non-empty folder cannot be replaced by a file
  auto failed = replace_file(target, temporary, base::as_bytes("new"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(text_of(read_file(temporary).value()), "new");

  // The next replacement truncates and reuses the temporary file.
  fs::remove_all(target);
  ASSERT_TRUE(replace_file(target, temporary, base::as_bytes("n")));
  EXPECT_EQ(text_of(read_file(target).value()), "n");
}

TEST_F(FileIoTest, CreateFailureTouchesNothing) {
  const fs::path target = dir_ / "state.bin";
  ASSERT_TRUE(replace_file(target, dir_ / "state.tmp", base::as_bytes("old")));
  auto failed = replace_file(target, dir_ / "missing-folder" / "state.tmp", base::as_bytes("new"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(text_of(read_file(target).value()), "old");
}

// A writer killed at an arbitrary moment of a replacement leaves the old or
// the new content, never a mixture or a truncated file.
TEST_F(FileIoTest, KilledWriterLeavesOldOrNewContent) {
  const fs::path target = dir_ / "state.bin";
  const fs::path temporary = dir_ / "state.tmp";
  const std::string first(150'000, 'a');
  const std::string second(90'000, 'b');
  ASSERT_TRUE(replace_file(target, temporary, base::as_bytes(first)));
  constexpr int kRounds = 12;
  constexpr int kMaxDelayMicros = 20'000;
  std::mt19937 rng(7);
  for (int round = 0; round < kRounds; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      while (true) {
        (void)replace_file(target, temporary, base::as_bytes(second));
        (void)replace_file(target, temporary, base::as_bytes(first));
      }
    }
    ::usleep(static_cast<useconds_t>(rng() % kMaxDelayMicros));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string content = text_of(read_file(target).value());
    ASSERT_TRUE(content == first || content == second)
        << "round " << round << ": torn file of " << content.size() << " bytes";
  }
}

}  // namespace
}  // namespace zentra::platform
