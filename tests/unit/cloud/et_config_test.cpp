#include "cloud/et_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"

namespace zentra::cloud {
namespace {

namespace fs = std::filesystem;

EtConfig sample_config(std::vector<std::string> peers) {
  return EtConfig{"dev-\"7\"", "net\\one", base::SecretString("s3cr\tet"), std::move(peers),
                  "10.144.0.7/24"};
}

TEST(EtConfig, TwoPeersGiveTheExactTwentyOneLines) {
  const auto text =
      write_et_config(sample_config({"tcp://a.example:11010", "udp://b.example:11010"}));
  EXPECT_EQ(text.view(),
            "instance_name = \"zentra\"\n"
            "hostname = \"dev-\\\"7\\\"\"\n"
            "ipv4 = \"10.144.0.7/24\"\n"
            "listeners = []\n"
            "\n"
            "[network_identity]\n"
            "network_name = \"net\\\\one\"\n"
            "\n"
            "[[peer]]\n"
            "uri = \"tcp://a.example:11010\"\n"
            "\n"
            "[[peer]]\n"
            "uri = \"udp://b.example:11010\"\n"
            "\n"
            "[secure_mode]\n"
            "enabled = true\n"
            "local_private_key = \"s3cr\\tet\"\n"
            "\n"
            "[flags]\n"
            "dev_name = \"zentra0\"\n"
            "no_tun = true\n");
}

TEST(EtConfig, WithoutPeersSecureModeFollowsTheNetworkName) {
  const auto text = write_et_config(sample_config({}));
  EXPECT_EQ(text.view(),
            "instance_name = \"zentra\"\n"
            "hostname = \"dev-\\\"7\\\"\"\n"
            "ipv4 = \"10.144.0.7/24\"\n"
            "listeners = []\n"
            "\n"
            "[network_identity]\n"
            "network_name = \"net\\\\one\"\n"
            "\n"
            "[secure_mode]\n"
            "enabled = true\n"
            "local_private_key = \"s3cr\\tet\"\n"
            "\n"
            "[flags]\n"
            "dev_name = \"zentra0\"\n"
            "no_tun = true\n");
}

TEST(EtConfig, TomlQuoteTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c\td\x01", R"("a\"b\\c\td\u0001")"},
      {"\n\r", R"("\n\r")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x1f\x7f", R"("\u001F\u007F")"},
      {"\xC2\x80\xC2\x9F", R"("\u0080\u009F")"},  // C1 controls
      {"\xC2\xA0", "\"\xC2\xA0\""},               // U+00A0 is no control
      {"Grüße 网络", "\"Grüße 网络\""},
  };
  for (const auto& [text, quoted] : cases)
    EXPECT_EQ(toml_quote(text), quoted) << text;
}

TEST(EtConfig, CommandLineForPort50000) {
  EXPECT_EQ(et_command_args("/data/et/zentra.toml", 50000),
            (std::vector<std::string>{"-c", "/data/et/zentra.toml", "--rpc-portal",
                                      "127.0.0.1:50000", "--rpc-portal-whitelist", "127.0.0.1/32",
                                      "--console-log-level", "warn"}));
}

class EtConfigFile : public ::testing::Test {
 protected:
  static std::string read(const fs::path& path) { return zentra::testing::read_text(path); }
  static unsigned mode_of(const fs::path& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
  zentra::testing::TempDir dir_{"zentra-et-config-"};
  const fs::path& root_ = dir_.path();
};

TEST_F(EtConfigFile, CreatesAPrivateFolderAndReplacesAnOldFileWhole) {
  const auto config = root_ / "data" / "et" / "zentra.toml";
  ASSERT_TRUE(write_et_config_file(config, base::SecretString("a much longer old content\n")));
  ASSERT_TRUE(write_et_config_file(config, base::SecretString("new\n")));
  EXPECT_EQ(read(config), "new\n");
  EXPECT_EQ(mode_of(config.parent_path()), 0700u);
  EXPECT_EQ(mode_of(config), 0600u);
  EXPECT_FALSE(fs::exists(root_ / "data" / "et" / "zentra.toml.tmp"));
}

TEST_F(EtConfigFile, AnExistingOpenFolderIsMadePrivate) {
  const auto folder = root_ / "et";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::all, fs::perm_options::replace);
  ASSERT_TRUE(write_et_config_file(folder / "zentra.toml", base::SecretString("x\n")));
  EXPECT_EQ(mode_of(folder), 0700u);
}

TEST_F(EtConfigFile, AFailedRenameLeavesNoTemporaryFile) {
  // A folder in the config file's place makes the rename fail after the
  // temporary file was written.
  const auto config = root_ / "et" / "zentra.toml";
  fs::create_directories(config / "occupied");
  const auto written = write_et_config_file(config, base::SecretString("secret\n"));
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().message().empty());
  EXPECT_FALSE(fs::exists(root_ / "et" / "zentra.toml.tmp"));
}

TEST_F(EtConfigFile, AFolderThatCannotBeMadeIsAnError) {
  std::ofstream(root_ / "file") << "x";
  EXPECT_FALSE(
      write_et_config_file(root_ / "file" / "et" / "zentra.toml", base::SecretString("x")));
}

TEST_F(EtConfigFile, RemoveDeletesTheFileAndIgnoresAMissingOne) {
  const EtPaths paths{root_ / "easytier-core", root_ / "et" / "zentra.toml"};
  ASSERT_TRUE(write_et_config_file(paths.config, base::SecretString("x\n")));
  std::ofstream(root_ / "et" / "zentra.toml.tmp") << "left from a crash";
  remove_et_config(paths);
  EXPECT_FALSE(fs::exists(paths.config));
  EXPECT_TRUE(fs::exists(root_ / "et" / "zentra.toml.tmp"));  // not its business
  remove_et_config(paths);
}

}  // namespace
}  // namespace zentra::cloud
