#include <cstdlib>
#include <string_view>
#include <system_error>

#include "base/bytes.hpp"
#include "base/utf8.hpp"
#include "platform/autostart.hpp"
#include "platform/file_io.hpp"

namespace zentra::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEntrySuffix = ".desktop";
constexpr std::string_view kTemporarySuffix = ".tmp";

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

fs::path entry_path(const fs::path& folder) {
  return folder / (std::string(kAutostartName) + std::string(kEntrySuffix));
}

// The Exec value as a desktop entry reads it: inside the quoted argument the
// characters '"', '`', '$' and '\' are escaped, every '\' is escaped once more
// by the string rule of the file format, and '%' is doubled so that it is not
// taken for a field code. A plain path reads exactly as `autostart_value`.
std::string exec_line(const fs::path& exe) {
  std::string quoted;
  for (char c : base::to_utf8_lossy(exe.native())) {
    switch (c) {
      case '"':
      case '`':
      case '$':
        quoted += "\\\\";
        quoted += c;
        break;
      case '\\':
        quoted += "\\\\\\\\";
        break;
      case '%':
        quoted += "%%";
        break;
      default:
        quoted += c;
    }
  }
  return "\"" + quoted + "\" --background";
}

}  // namespace

std::string autostart_value(const fs::path& exe) {
  return "\"" + base::to_utf8_lossy(exe.native()) + "\" --background";
}

std::optional<fs::path> autostart_folder() {
  if (auto config = env("XDG_CONFIG_HOME")) return fs::path(*config) / "autostart";
  if (auto home = env("HOME")) return fs::path(*home) / ".config" / "autostart";
  return std::nullopt;
}

bool is_autostart_enabled() {
  const auto folder = autostart_folder();
  return folder && is_autostart_enabled_in(*folder);
}

std::expected<void, IoError> set_autostart(const fs::path& exe, bool enable) {
  const auto folder = autostart_folder();
  if (!folder) {
    if (!enable) return {};
    return std::unexpected(IoError::other("neither XDG_CONFIG_HOME nor HOME is set"));
  }
  return set_autostart_in(*folder, exe, enable);
}

bool is_autostart_enabled_in(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(entry_path(folder), ec));
}

std::expected<void, IoError> set_autostart_in(const fs::path& folder, const fs::path& exe,
                                              bool enable) {
  const fs::path entry = entry_path(folder);
  std::error_code ec;
  if (!enable) {
    fs::remove(entry, ec);
    return {};
  }
  // A line break would end the Exec line early and start a line of its own.
  if (exe.native().find_first_of("\r\n") != std::string::npos) {
    return std::unexpected(IoError::invalid_data("executable path contains a line break"));
  }
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  const std::string text = std::string("[Desktop Entry]\n") + "Type=Application\n" +
                           "Name=" + kAutostartName + "\n" + "Exec=" + exec_line(exe) + "\n" +
                           "X-GNOME-Autostart-enabled=true\n";
  return replace_file(entry, entry.native() + std::string(kTemporarySuffix), base::as_bytes(text));
}

}  // namespace zentra::platform
