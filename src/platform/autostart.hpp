// Starting the host at log-on: an XDG autostart entry
// `OrvixRemoteHostPlugin.desktop` whose Exec line starts this executable with
// `--background`. The setup wizard reads and writes it, the updater points it
// at a new build.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/io_error.hpp"

namespace zentra::platform {

inline constexpr const char* kAutostartName = "OrvixRemoteHostPlugin";

// The command the entry runs: the executable path in double quotes, a space
// and "--background". Bytes of the path that are not UTF-8 read as U+FFFD.
std::string autostart_value(const std::filesystem::path& exe);

// `$XDG_CONFIG_HOME/autostart`, else `$HOME/.config/autostart`; empty when
// neither variable is set.
std::optional<std::filesystem::path> autostart_folder();

// True when the entry exists, whatever it holds; any error reads as false.
bool is_autostart_enabled();
// Enabling writes the entry (replacing an existing one) and creates the
// autostart folder when it is missing; disabling removes it and succeeds
// whether or not it existed.
std::expected<void, IoError> set_autostart(const std::filesystem::path& exe, bool enable);

// The same on an explicit autostart folder.
bool is_autostart_enabled_in(const std::filesystem::path& folder);
std::expected<void, IoError> set_autostart_in(const std::filesystem::path& folder,
                                              const std::filesystem::path& exe, bool enable);

}  // namespace zentra::platform
