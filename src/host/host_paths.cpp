/*
 * Derives the install folder from the executable's path and the data folder from the per-user
 * application-data folder. It also finds the EasyTier core by testing two candidate paths in
 * order.
 */
#include "host/host_paths.hpp"

#include <system_error>

namespace zentra::host {

namespace fs = std::filesystem;

fs::path install_dir_of(const fs::path& exe) {
  fs::path parent = exe.parent_path();
  // A bare name such as "host.exe" has an empty parent; "." keeps later joins relative to the
  // working folder.
  return parent.empty() ? fs::path(".") : parent;
}

fs::path data_dir_under(const fs::path& local_app_data) {
  return local_app_data / kVendorFolder / kDataFolder;
}

bool is_existing_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::optional<fs::path> find_easytier_exe(const fs::path& install_dir) {
  for (const fs::path& candidate :
       {install_dir / kEasyTierFolder / kEasyTierExeName, install_dir / kEasyTierExeName}) {
    if (is_existing_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace zentra::host
