#include "platform/private_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace zentra::platform {
namespace {

namespace fs = std::filesystem;
using fs::perms;

perms mode_of(const fs::path& path) {
  return fs::status(path).permissions() & perms::mask;
}

// Runs `body` under the usual permissive umask, whatever the test runner's.
template <class Body>
void with_umask_022(Body body) {
  const mode_t old = ::umask(022);
  body();
  ::umask(old);
}

TEST(PrivateFolders, MakesEachMissingFolderOwnerOnlyAndLeavesExistingOnesAlone) {
  zentra::testing::TempDir dir;
  const fs::path shared = dir.path() / "shared";
  const fs::path open = shared / "open";
  fs::create_directories(open);
  fs::permissions(shared, perms::all | perms::sticky_bit);
  fs::permissions(open, perms::owner_all | perms::group_read | perms::group_exec |
                            perms::others_read | perms::others_exec);

  with_umask_022(
      [&] { ASSERT_TRUE(create_private_folders(open / "OrvixRemote" / "host-plugin")); });
  EXPECT_EQ(mode_of(shared), perms::all | perms::sticky_bit);
  EXPECT_EQ(mode_of(open), perms::owner_all | perms::group_read | perms::group_exec |
                               perms::others_read | perms::others_exec);
  EXPECT_EQ(mode_of(open / "OrvixRemote"), perms::owner_all);
  EXPECT_EQ(mode_of(open / "OrvixRemote" / "host-plugin"), perms::owner_all);

  // Again, on what is there now, and on a folder made open since: nothing
  // changes.
  fs::permissions(open / "OrvixRemote", perms::owner_all | perms::group_all);
  with_umask_022(
      [&] { ASSERT_TRUE(create_private_folders(open / "OrvixRemote" / "host-plugin")); });
  EXPECT_EQ(mode_of(open / "OrvixRemote"), perms::owner_all | perms::group_all);
  EXPECT_EQ(mode_of(open / "OrvixRemote" / "host-plugin"), perms::owner_all);
}

TEST(PrivateFolders, AFileInThePathIsAnErrorNamingIt) {
  zentra::testing::TempDir dir;
  const fs::path file = dir.path() / "file";
  std::ofstream(file) << "x";
  auto made = create_private_folders(file / "below");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(),
            "create folder " + file.string() + ": " + IoError::from_os(ENOTDIR).message());
  EXPECT_TRUE(fs::is_regular_file(file));
}

}  // namespace
}  // namespace zentra::platform
