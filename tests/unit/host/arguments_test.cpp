#include "host/arguments.hpp"

#include <gtest/gtest.h>

namespace zentra::host {
namespace {

TEST(Arguments, ExactMatchesAnywhereIncludingTheProgramPath) {
  struct Case {
    std::vector<std::string> args;
    bool version, check_update, background;
    std::optional<std::string> update_ready;
  } cases[] = {
      {{"zentra-host.exe"}, false, false, false, std::nullopt},
      {{"zentra-host.exe", "--version", "--check-update"}, true, true, false, std::nullopt},
      {{"zentra-host.exe", "--Version", "-version", "--version=1", "--background "},
       false,
       false,
       false,
       std::nullopt},
      // Argument 0 takes part in the scan.
      {{"--background"}, false, false, true, std::nullopt},
      {{"x", "--update-ready", "/tmp/ready", "--background"}, false, false, true, "/tmp/ready"},
      // The path may itself look like an option.
      {{"x", "--update-ready", "--background"}, false, false, true, "--background"},
      // Last: ignored, normal mode.
      {{"x", "--background", "--update-ready"}, false, false, true, std::nullopt},
      // The first occurrence with a following argument counts.
      {{"x", "--update-ready", "a", "--update-ready", "b"}, false, false, false, "a"},
      {{"x", "unknown", "--update-ready", ""}, false, false, false, ""},
  };
  for (const auto& c : cases) {
    const HostArguments parsed = parse_arguments(c.args);
    const std::string name = c.args.back();
    EXPECT_EQ(parsed.version, c.version) << name;
    EXPECT_EQ(parsed.check_update, c.check_update) << name;
    EXPECT_EQ(parsed.background, c.background) << name;
    EXPECT_EQ(parsed.update_ready, c.update_ready) << name;
  }
}

}  // namespace
}  // namespace zentra::host
