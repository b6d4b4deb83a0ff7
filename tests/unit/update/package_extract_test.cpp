#include "update/package_extract.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "update_fixture.hpp"

namespace zentra::update {
namespace {

using testing::tree;
using testing::write_zip;
using testing::ZipEntry;
namespace fs = std::filesystem;

TEST(EntryPathBelowStage, KeepsOnlyNamesThatStayInside) {
  struct Case {
    std::string_view name;
    std::optional<std::string> below;  // generic form
  };
  const Case cases[] = {
      {"zentra-host.exe", "zentra-host.exe"},
      {"easytier/Packet.dll", "easytier/Packet.dll"},
      {"easytier\\Packet.dll", "easytier/Packet.dll"},
      {"./a//b/./c", "a/b/c"},
      {"easytier/", "easytier"},
      {"./", ""},
      {"a..b/..c", "a..b/..c"},
      {"", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\evil", std::nullopt},
      {"..", std::nullopt},
      {"../evil", std::nullopt},
      {"a/../../evil", std::nullopt},
      {"a/../b", std::nullopt},
      {"a\\..\\..\\evil", std::nullopt},
      {"a/..", std::nullopt},
  };
  for (const Case& c : cases) {
    auto below = entry_path_below_stage(c.name);
    if (!c.below) {
      EXPECT_FALSE(below) << c.name;
    } else {
      ASSERT_TRUE(below) << c.name;
      EXPECT_EQ(below->generic_string(), *c.below) << c.name;
    }
  }
}

class PackageExtract : public ::testing::Test {
 protected:
  fs::path package() const { return dir_ / "package.zip"; }
  fs::path stage() const { return dir_ / "stage"; }
  void SetUp() override { fs::create_directory(stage()); }

  zentra::testing::TempDir dir_;
};

TEST_F(PackageExtract, UnpacksFilesAndFolders) {
  write_zip(package(), {{"easytier/", "", AE_IFDIR | 0755},
                        {"zentra-host.exe", "host", AE_IFREG | 0755},
                        {"easytier\\Packet.dll", "dll"},
                        {"docs/deep/readme.txt", "text"},
                        {"empty.txt", ""}});
  ASSERT_TRUE(extract_package(package(), stage()));
  EXPECT_EQ(tree(stage()),
            (std::set<std::string>{"docs", "docs/deep", "docs/deep/readme.txt", "easytier",
                                   "easytier/Packet.dll", "empty.txt", "zentra-host.exe"}));
  EXPECT_EQ(zentra::testing::read_text(stage() / "zentra-host.exe"), "host");
  EXPECT_EQ(zentra::testing::read_text(stage() / "easytier/Packet.dll"), "dll");
  EXPECT_EQ(zentra::testing::read_text(stage() / "empty.txt"), "");
}

TEST_F(PackageExtract, KeepsOnlyTheOwnerExecuteBit) {
  write_zip(package(), {{"exe", "x", AE_IFREG | 0755},
                        {"setuid", "x", AE_IFREG | 04755},
                        {"setgid-sticky", "x", AE_IFREG | 03777},
                        {"world-writable", "x", AE_IFREG | 0666},
                        {"group-exec-only", "x", AE_IFREG | 0650},
                        {"plain", "x", AE_IFREG | 0600}});
  ASSERT_TRUE(extract_package(package(), stage()));
  const auto mode = [&](const char* name) {
    return static_cast<unsigned>(fs::status(stage() / name).permissions());
  };
  constexpr unsigned kForbidden = 07002;  // setuid, setgid, sticky, world-writable
  for (const char* name :
       {"exe", "setuid", "setgid-sticky", "world-writable", "group-exec-only", "plain"})
    EXPECT_EQ(mode(name) & kForbidden, 0u) << name;
  for (const char* name : {"exe", "setuid", "setgid-sticky"})
    EXPECT_NE(mode(name) & 0100u, 0u) << name;
  for (const char* name : {"world-writable", "group-exec-only", "plain"})
    EXPECT_EQ(mode(name) & 0111u, 0u) << name;
}

TEST_F(PackageExtract, RefusesEntriesThatEscapeOrAreNotPlainFiles) {
  const fs::path outside = dir_ / "outside";
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    unsigned patched_mode = 0;  // when set, every entry gets this Unix mode
  };
  const Case cases[] = {
      {"parent folder", {{"ok.txt", "x"}, {"../outside", "evil"}}},
      {"parent folder deeper", {{"a/../../outside", "evil"}}},
      {"parent folder with backslashes", {{"a\\..\\..\\outside", "evil"}}},
      {"absolute path", {{outside.string(), "evil"}}},
      {"symbolic link", {{"link", "", AE_IFLNK | 0777, outside.string()}, {"link/file", "evil"}}},
      {"relative symbolic link", {{"link", "", AE_IFLNK | 0777, "../outside"}}},
      {"character device", {{"dev", "x"}}, AE_IFCHR | 0644},
      {"block device", {{"dev", "x"}}, AE_IFBLK | 0644},
      {"socket", {{"sock", "x"}}, AE_IFSOCK | 0644},
      {"the same name twice", {{"twice", "one"}, {"twice", "two"}}},
      {"a file where a folder must go", {{"a", "file"}, {"a/b", "x"}}},
  };
  for (const Case& c : cases) {
    fs::remove_all(stage());
    fs::create_directory(stage());
    std::string zip = testing::zip_bytes(dir_ / "scratch.zip", c.entries);
    if (c.patched_mode) testing::set_unix_modes(zip, c.patched_mode);
    zentra::testing::write_text(package(), zip);

    auto unpacked = extract_package(package(), stage());
    ASSERT_FALSE(unpacked) << c.what;
    EXPECT_EQ(unpacked.error().message(), "could not unpack the signed Core update") << c.what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside))) << c.what;
    EXPECT_EQ(tree(dir_.path()).count("outside"), 0u) << c.what;
    for (const auto& entry : fs::recursive_directory_iterator(stage()))
      EXPECT_TRUE(entry.is_regular_file() || entry.is_directory())
          << c.what << ": " << entry.path();
  }
}

TEST_F(PackageExtract, CapsTheUnpackedSize) {
  write_zip(package(), {{"a", std::string(6, 'a')}, {"b", std::string(4, 'b')}});
  EXPECT_TRUE(extract_package(package(), stage(), 10));

  fs::remove_all(stage());
  fs::create_directory(stage());
  EXPECT_EQ(extract_package(package(), stage(), 9), std::unexpected(UpdateError::unpack_failed()));
}

// Empty entries cost no bytes, so the size cap alone would let a small
// package make any number of files. The real cap, on packages generated at it
// and one entry over it: files in folders, as a build's entries are, each
// folder the unpacking makes counting as one.
TEST_F(PackageExtract, CapsTheNumberOfEntries) {
  EXPECT_EQ(kMaxPackageEntries, 10'000u);
  constexpr std::size_t kFolders = 10;
  const auto entries = [](std::size_t count) {
    std::vector<ZipEntry> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
      out.push_back({"part" + std::to_string(i % kFolders) + "/file" + std::to_string(i), ""});
    return out;
  };
  constexpr std::size_t kFilesAtCap = kMaxPackageEntries - kFolders;
  write_zip(package(), entries(kFilesAtCap));
  ASSERT_TRUE(extract_package(package(), stage()));
  EXPECT_EQ(tree(stage()).size(), kMaxPackageEntries);

  fs::remove_all(stage());
  fs::create_directory(stage());
  write_zip(package(), entries(kFilesAtCap + 1));
  auto refused = extract_package(package(), stage());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "could not unpack the signed Core update: the package has more than 10000 entries and "
            "folders");
  // Refused before the entry over the cap was written.
  EXPECT_FALSE(fs::exists(stage() / "part0" / ("file" + std::to_string(kFilesAtCap))));

  // An injected cap applies the same way; a folder named by its own entry
  // counts once.
  fs::remove_all(stage());
  fs::create_directory(stage());
  write_zip(package(), {{"a", "1"}, {"b/", "", AE_IFDIR | 0755}, {"b/c", "2"}});
  EXPECT_TRUE(extract_package(package(), stage(), kMaxUnpackedSize, 3));
  fs::remove_all(stage());
  fs::create_directory(stage());
  EXPECT_EQ(extract_package(package(), stage(), kMaxUnpackedSize, 2),
            std::unexpected(UpdateError::too_many_entries(2)));
}

// A few entries named deep down would make a folder per part: every folder
// counts against the cap, and a name deeper than any build's is refused
// before anything of it is made.
TEST_F(PackageExtract, DeepFoldersCountAgainstTheCapAndTooDeepANameIsRefused) {
  const auto nested = [](std::string_view top, std::size_t parts) {
    std::string name(top);
    for (std::size_t i = 1; i < parts; ++i)
      name += "/a";
    return name;
  };
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    std::size_t max_entries;
    std::optional<UpdateError> error;  // accepted when absent
    std::size_t made;                  // files and folders in the stage afterwards
  };
  const Case cases[] = {
      {"as deep as allowed",
       {{nested("d", kMaxEntryDepth), "x"}},
       kMaxPackageEntries,
       {},
       kMaxEntryDepth},
      {"one part deeper",
       {{nested("d", kMaxEntryDepth + 1), "x"}},
       kMaxPackageEntries,
       UpdateError::unpack_failed(),
       0},
      {"a folder one part deeper",
       {{nested("d", kMaxEntryDepth + 1) + "/", "", AE_IFDIR | 0755}},
       kMaxPackageEntries,
       UpdateError::unpack_failed(),
       0},
      // Files five and four parts deep: 2 files and 4 + 3 folders, and the
      // cap one less, reached at the second file's third folder.
      {"folders over the cap",
       {{nested("d0", 5), "x"}, {nested("d1", 4), "y"}},
       8,
       UpdateError::too_many_entries(8),
       7},
      {"folders at the cap", {{nested("d0", 5), "x"}, {nested("d1", 4), "y"}}, 9, {}, 9},
  };
  for (const Case& c : cases) {
    fs::remove_all(stage());
    fs::create_directory(stage());
    write_zip(package(), c.entries);
    auto unpacked = extract_package(package(), stage(), kMaxUnpackedSize, c.max_entries);
    if (c.error) {
      EXPECT_EQ(unpacked, std::unexpected(*c.error)) << c.what;
    } else {
      EXPECT_TRUE(unpacked) << c.what;
    }
    EXPECT_EQ(tree(stage()).size(), c.made) << c.what;
  }
}

TEST_F(PackageExtract, RefusesWhatIsNotAZip) {
  zentra::testing::write_text(package(), "not a zip at all");
  EXPECT_EQ(extract_package(package(), stage()), std::unexpected(UpdateError::unpack_failed()));
  EXPECT_EQ(extract_package(dir_ / "missing.zip", stage()),
            std::unexpected(UpdateError::unpack_failed()));
}

}  // namespace
}  // namespace zentra::update
