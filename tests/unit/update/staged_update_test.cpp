#include "update/staged_update.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/temp_dir.hpp"
#include "update/package_download.hpp"
#include "update_fixture.hpp"

namespace zentra::update {
namespace {

using testing::complete_build;
using testing::tree;
using testing::ZipEntry;
namespace fs = std::filesystem;

class StagePackage : public ::testing::Test {
 protected:
  std::string zip(const std::vector<ZipEntry>& entries) {
    return testing::zip_bytes(scratch_.path() / "p.zip", entries);
  }
  std::expected<StagedUpdate, UpdateError> stage(const std::string& bytes) {
    return stage_package(data_.path(), testing::plain_manifest(), base::as_bytes(bytes));
  }

  zentra::testing::TempDir data_;
  zentra::testing::TempDir scratch_;
};

TEST_F(StagePackage, LeavesOnlyTheStageOfACompleteBuild) {
  fs::path stage_path;
  {
    auto staged = stage(zip(complete_build()));
    ASSERT_TRUE(staged) << staged.error().message();
    EXPECT_EQ(staged->version_code, 20);
    stage_path = staged->stage.path();
    EXPECT_EQ(stage_path.parent_path(), data_.path() / "releases");
    EXPECT_TRUE(
        std::regex_match(stage_path.filename().string(), std::regex("0\\.1\\.20-[A-Za-z0-9]{6}")))
        << stage_path;
    // The package folder is gone; the stage holds the build.
    const auto releases = tree(data_.path() / "releases");
    EXPECT_EQ(releases.size(), 7u);  // the stage, its easytier folder and five files
    EXPECT_TRUE(fs::is_regular_file(stage_path / "easytier/Packet.dll"));

    staged->stage.keep();
  }
  EXPECT_TRUE(fs::is_directory(stage_path));
}

TEST_F(StagePackage, ReleasingTheStagedUpdateRemovesTheStage) {
  fs::path stage_path;
  {
    auto staged = stage(zip(complete_build()));
    ASSERT_TRUE(staged);
    stage_path = staged->stage.path();
  }
  EXPECT_FALSE(fs::exists(stage_path));
  EXPECT_TRUE(tree(data_.path() / "releases").empty());
}

TEST_F(StagePackage, NamesTheFirstMissingFileAndLeavesOnlyTheReleasesFolder) {
  auto without = [](std::string_view name) {
    auto entries = complete_build();
    std::erase_if(entries, [&](const ZipEntry& e) { return e.name == name; });
    return entries;
  };
  auto in_subfolder = complete_build();
  for (ZipEntry& e : in_subfolder)
    e.name = "build/" + e.name;
  auto agent_as_folder = without("zentra-agent.exe");
  agent_as_folder.push_back({"zentra-agent.exe/", "", AE_IFDIR | 0755});
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    std::string error;
  };
  const Case cases[] = {
      {"build inside a sub-folder", in_subfolder, "Core update missing zentra-host.exe"},
      {"no Packet.dll", without("easytier/Packet.dll"), "Core update missing easytier/Packet.dll"},
      {"no cli and no Packet.dll",
       [&] {
         auto e = without("easytier/Packet.dll");
         std::erase_if(e, [](const ZipEntry& x) { return x.name == "easytier/easytier-cli.exe"; });
         return e;
       }(),
       "Core update missing easytier/easytier-cli.exe"},
      {"agent is a folder", agent_as_folder, "Core update missing zentra-agent.exe"},
      {"empty package", {}, "Core update missing zentra-host.exe"},
      {"an entry that escapes",
       [&] {
         auto e = complete_build();
         e.push_back({"../escape", "x"});
         return e;
       }(),
       "could not unpack the signed Core update"},
  };
  for (const Case& c : cases) {
    auto staged = stage(zip(c.entries));
    ASSERT_FALSE(staged) << c.what;
    EXPECT_EQ(staged.error().message(), c.error) << c.what;
    EXPECT_EQ(tree(data_.path()), std::set<std::string>{"releases"}) << c.what;
  }
}

TEST(PackageReceiver, HoldsExactlyTheSignedBytes) {
  const std::string package = "0123456789";
  // SHA-256 of "0123456789".
  const std::string sha = "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882";
  std::string upper = sha;
  for (char& ch : upper)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string exceeded = "Core download exceeded its signed size";
  const std::string failed = "Core download failed its size or SHA-256 check";
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::string sha;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"in one piece", {package}, sha, ""},
      {"in pieces with empty ones", {"", "0123", "", "456789", ""}, sha, ""},
      {"upper-case sha256", {package}, upper, ""},
      {"one byte more", {"0123", "4567890"}, sha, exceeded},
      {"one byte short", {"012345678"}, sha, failed},
      {"nothing", {}, sha, failed},
      {"other bytes", {"0123456788"}, sha, failed},
      {"sha256 one digit short", {package}, sha.substr(1), failed},
  };
  for (const Case& c : cases) {
    PackageReceiver receiver(static_cast<std::int64_t>(package.size()), c.sha);
    std::expected<void, UpdateError> result;
    for (const std::string& piece : c.pieces) {
      result = receiver.add(base::as_bytes(piece));
      if (!result) break;
    }
    if (result) result = receiver.finish();
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.what << ": " << result.error().message();
      EXPECT_EQ(base::as_chars(receiver.bytes()), package) << c.what;
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error().message(), c.error) << c.what;
      EXPECT_LE(receiver.bytes().size(), package.size()) << c.what;
    }
  }
}

TEST(TempFolder, IsRemovedWithItsContentUnlessKept) {
  zentra::testing::TempDir parent;
  fs::path made;
  {
    auto folder = TempFolder::create(parent.path(), ".tmp");
    ASSERT_TRUE(folder);
    made = folder->path();
    EXPECT_TRUE(std::regex_match(made.filename().string(), std::regex("\\.tmp[A-Za-z0-9]{6}")));
    fs::create_directories(made / "a/b");
    zentra::testing::write_text(made / "a/b/file", "x");
    TempFolder moved = std::move(*folder);
    EXPECT_EQ(moved.path(), made);
  }
  EXPECT_FALSE(fs::exists(made));

  {
    auto folder = TempFolder::create(parent.path(), "0.1.20-");
    ASSERT_TRUE(folder);
    made = folder->path();
    folder->keep();
  }
  EXPECT_TRUE(fs::is_directory(made));

  auto missing_parent = TempFolder::create(parent.path() / "missing", ".tmp");
  ASSERT_FALSE(missing_parent);
  EXPECT_NE(missing_parent.error().message().find("os error 2"), std::string::npos)
      << missing_parent.error().message();
}

}  // namespace
}  // namespace zentra::update
