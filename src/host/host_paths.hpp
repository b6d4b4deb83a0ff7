// The files and folders the host looks for: the install folder beside the
// executable (capture agent, EasyTier core) and the data folder under the
// per-user application data (log, lock, state). Their names are the
// product's, so install folders and update packages look the same everywhere.
#pragma once

#include <filesystem>
#include <optional>

namespace zentra::host {

inline constexpr const char* kVendorFolder = "OrvixRemote";
inline constexpr const char* kDataFolder = "host-plugin";
inline constexpr const char* kLogFileName = "host-plugin.log";
inline constexpr const char* kLockFileName = "host-plugin.lock";
inline constexpr const char* kStateFileName = "host-state.bin";
inline constexpr const char* kAgentExeName = "zentra-agent.exe";
inline constexpr const char* kEasyTierFolder = "easytier";
inline constexpr const char* kEasyTierExeName = "easytier-core.exe";

// The executable's folder, or "." when its path has none.
std::filesystem::path install_dir_of(const std::filesystem::path& exe);

// `OrvixRemote/host-plugin` under the application-data folder.
std::filesystem::path data_dir_under(const std::filesystem::path& local_app_data);

// An existing regular file (links followed); a folder, or a path whose
// attributes cannot be read, is not one.
bool is_existing_file(const std::filesystem::path& path);

// `easytier/easytier-core.exe` in the install folder, else
// `easytier-core.exe` beside the executable: the first that is a regular file.
std::optional<std::filesystem::path> find_easytier_exe(const std::filesystem::path& install_dir);

}  // namespace zentra::host
