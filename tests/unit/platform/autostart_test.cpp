#include "platform/autostart.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"

namespace zentra::platform {
namespace {

namespace fs = std::filesystem;

class AutostartTest : public ::testing::Test {
 protected:
  fs::path entry() const { return folder() / "OrvixRemoteHostPlugin.desktop"; }
  fs::path folder() const { return dir_ / "config" / "autostart"; }
  std::string exec_line() const {
    std::ifstream in(entry());
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("Exec=")) return line.substr(5);
    }
    return "<none>";
  }
  testing::TempDir temp_{"zentra-autostart-"};
  const fs::path dir_ = temp_.path();
};

TEST_F(AutostartTest, EnableCreatesTheFolderAndQuotesThePath) {
  const fs::path exe = "/opt/Orvix Remote/zentra-host.exe";
  EXPECT_EQ(autostart_value(exe), "\"/opt/Orvix Remote/zentra-host.exe\" --background");
  EXPECT_FALSE(is_autostart_enabled_in(folder()));
  ASSERT_TRUE(set_autostart_in(folder(), exe, true));
  EXPECT_TRUE(is_autostart_enabled_in(folder()));
  EXPECT_EQ(exec_line(), "\"/opt/Orvix Remote/zentra-host.exe\" --background");

  // Twice: still one entry, now naming the second path.
  ASSERT_TRUE(set_autostart_in(folder(), "/new/zentra-host.exe", true));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
  EXPECT_EQ(exec_line(), "\"/new/zentra-host.exe\" --background");

  ASSERT_TRUE(set_autostart_in(folder(), exe, false));
  EXPECT_FALSE(is_autostart_enabled_in(folder()));
  EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(AutostartTest, DisableWithoutEntryOrFolderSucceeds) {
  EXPECT_TRUE(set_autostart_in(folder(), "/x/zentra-host.exe", false));
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(AutostartTest, AnyEntryUnderTheNameCountsAsEnabled) {
  fs::create_directories(folder());
  std::ofstream(entry()) << "[Desktop Entry]\nExec=/usr/bin/other-program\n";
  EXPECT_TRUE(is_autostart_enabled_in(folder()));
}

TEST_F(AutostartTest, ReservedCharactersAreEscapedForTheDesktopFormat) {
  struct Case {
    const char* exe;
    const char* exec;
  } cases[] = {
      {"/a/b$c/host", R"("/a/b\\$c/host" --background)"},
      {"/a/\"q\"/host", R"("/a/\\"q\\"/host" --background)"},
      {"/a/`x`/host", R"("/a/\\`x\\`/host" --background)"},
      {"/a/back\\slash/host", R"("/a/back\\\\slash/host" --background)"},
      {"/a/100%/host", R"("/a/100%%/host" --background)"},
      {"/a/\xff\xfe/host", "\"/a/\xef\xbf\xbd\xef\xbf\xbd/host\" --background"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(set_autostart_in(folder(), c.exe, true)) << c.exe;
    EXPECT_EQ(exec_line(), c.exec) << c.exe;
  }
  auto broken = set_autostart_in(folder(), "/a/line\nExec=/bin/evil", true);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "executable path contains a line break");
}

TEST_F(AutostartTest, FolderComesFromTheXdgConfigHome) {
  const char* saved_config = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = saved_config ? saved_config : "";
  ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  EXPECT_EQ(autostart_folder(), folder());
  ASSERT_TRUE(set_autostart("/x/zentra-host.exe", true));
  EXPECT_TRUE(is_autostart_enabled());
  ASSERT_TRUE(set_autostart("/x/zentra-host.exe", false));
  EXPECT_FALSE(is_autostart_enabled());
  ::unsetenv("XDG_CONFIG_HOME");
  if (const char* home = std::getenv("HOME")) {
    EXPECT_EQ(autostart_folder(), fs::path(home) / ".config" / "autostart");
  }
  if (saved_config) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace zentra::platform
