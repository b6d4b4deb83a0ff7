#include "platform/instance_lock.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace zentra::platform {
namespace {

namespace fs = std::filesystem;

class InstanceLockTest : public ::testing::Test {
 protected:
  testing::TempDir temp_{"zentra-lock-"};
  const fs::path dir_ = temp_.path();
};

TEST_F(InstanceLockTest, OneHolderAtATimeUntilReleased) {
  const fs::path path = dir_ / "host-plugin.lock";
  auto first = InstanceLock::open(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->try_lock(), LockOutcome::acquired);

  auto second = InstanceLock::open(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->try_lock(), LockOutcome::held_elsewhere);

  // Released for a hand-over and taken again on the same open file.
  ASSERT_TRUE(first->unlock());
  EXPECT_EQ(second->try_lock(), LockOutcome::acquired);
  EXPECT_EQ(first->try_lock(), LockOutcome::held_elsewhere);

  // Closing the file releases the lock.
  {
    InstanceLock closing = std::move(*second);
  }
  EXPECT_EQ(first->try_lock(), LockOutcome::acquired);
}

TEST_F(InstanceLockTest, ContentIsNeitherTruncatedNorRead) {
  const fs::path path = dir_ / "host-plugin.lock";
  std::ofstream(path) << "left by someone";
  auto lock = InstanceLock::open(path);
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->try_lock(), LockOutcome::acquired);
  EXPECT_EQ(fs::file_size(path), 15u);
}

TEST_F(InstanceLockTest, AFolderInTheWayIsAnErrorNotAnotherHost) {
  const fs::path path = dir_ / "host-plugin.lock";
  fs::create_directories(path);
  auto lock = InstanceLock::open(path);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().os_code(), EISDIR);
}

}  // namespace
}  // namespace zentra::platform
