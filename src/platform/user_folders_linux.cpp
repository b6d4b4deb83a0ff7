#include <cstdlib>
#include <system_error>

#include "platform/user_folders.hpp"

namespace zentra::platform {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

}  // namespace

std::expected<fs::path, IoError> current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  return exe;
}

std::optional<fs::path> local_app_data() {
  if (auto folder = env_path("LOCALAPPDATA")) return folder;
  if (auto folder = env_path("XDG_DATA_HOME")) return folder;
  if (auto home = env_path("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

}  // namespace zentra::platform
