/*
 * Checks the host's path helpers: install_dir_of gives an executable's folder, or "." for a bare
 * name; data_dir_under appends the product's data subfolders; and find_easytier_exe prefers the
 * install folder's easytier subfolder over a file beside the executable. Each fixture test gets a
 * fresh temporary folder with an empty easytier subfolder.
 */
#include "host/host_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace zentra::host {
namespace {

namespace fs = std::filesystem;

TEST(HostPaths, FoldersAndTheirProductNames) {
  EXPECT_EQ(install_dir_of("/opt/orvix/zentra-host.exe"), "/opt/orvix");
  EXPECT_EQ(install_dir_of("zentra-host.exe"), ".");
  EXPECT_EQ(data_dir_under("/home/u/.local/share"), "/home/u/.local/share/OrvixRemote/host-plugin");
  EXPECT_STREQ(kLogFileName, "host-plugin.log");
  EXPECT_STREQ(kLockFileName, "host-plugin.lock");
  EXPECT_STREQ(kStateFileName, "host-state.bin");
  EXPECT_STREQ(kAgentExeName, "zentra-agent.exe");
}

class FindEasyTierTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "easytier"); }
  void file(const fs::path& path) { std::ofstream(path) << "core"; }
  zentra::testing::TempDir temp_{"zentra-et-"};
  // Must stay declared after temp_, since members initialize in declaration order and this reads
  // temp_'s path.
  const fs::path dir_ = temp_.path();
};

TEST_F(FindEasyTierTest, FolderCandidateFirstAndOnlyRegularFiles) {
  const fs::path in_folder = dir_ / "easytier" / "easytier-core.exe";
  const fs::path beside = dir_ / "easytier-core.exe";
  // The subfolder exists but is empty, so neither candidate is found yet.
  EXPECT_EQ(find_easytier_exe(dir_), std::nullopt);
  file(beside);
  EXPECT_EQ(find_easytier_exe(dir_), beside);
  file(in_folder);
  EXPECT_EQ(find_easytier_exe(dir_), in_folder);
  // A folder of that name is no candidate; the other one is taken.
  fs::remove(in_folder);
  fs::create_directories(in_folder);
  EXPECT_EQ(find_easytier_exe(dir_), beside);
  fs::remove(beside);
  fs::create_directories(beside);
  // With both candidate paths now directories, nothing qualifies.
  EXPECT_EQ(find_easytier_exe(dir_), std::nullopt);
}

}  // namespace
}  // namespace zentra::host
