#include "platform/private_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A folder an earlier version made 0755 is narrowed; what is not plainly
// ours (a link to a folder, another user's folder, a file) is left alone,
// and so are the folders above.
TEST(PrivateFolders, NarrowsOnlyAnOpenFolderOfOurOwn) {
  zentra::testing::TempDir dir;
  const perms open = perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                     perms::others_exec;
  const fs::path parent = dir.path() / "OrvixRemote";
  const fs::path ours = parent / "host-plugin";
  const fs::path target = dir.path() / "elsewhere";
  const fs::path link = parent / "linked";
  const fs::path foreign = parent / "foreign";
  const fs::path file = parent / "file";
  for (const fs::path& folder : {ours, target, foreign}) {
    fs::create_directories(folder);
    fs::permissions(folder, open);
  }
  fs::permissions(parent, open);
  fs::create_directory_symlink(target, link);
  std::ofstream(file) << "x";
  fs::permissions(file, perms::owner_read | perms::owner_write | perms::others_read);
  constexpr uid_t kOtherUser = 54321;
  const bool can_give_away = ::chown(foreign.c_str(), kOtherUser, kOtherUser) == 0;

  for (const fs::path& path : {ours, link, foreign, file, parent / "missing"})
    EXPECT_TRUE(narrow_own_folder(path)) << path;
  EXPECT_EQ(mode_of(ours), perms::owner_all);
  EXPECT_EQ(mode_of(parent), open);
  EXPECT_EQ(mode_of(target), open);
  EXPECT_EQ(mode_of(file), perms::owner_read | perms::owner_write | perms::others_read);
  EXPECT_FALSE(fs::exists(parent / "missing"));
  // Only root can give a folder away; as anyone else there is none to try.
  if (can_give_away) {
    EXPECT_EQ(mode_of(foreign), open);
  }

  // Already private: nothing to do.
  EXPECT_TRUE(narrow_own_folder(ours));
  EXPECT_EQ(mode_of(ours), perms::owner_all);
}

}  // namespace
}  // namespace zentra::platform
