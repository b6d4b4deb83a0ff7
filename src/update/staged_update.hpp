// Downloading the package a verified manifest describes, saving and unpacking
// it into a stage folder under the data directory, and the check that the
// stage holds a complete build. The result, a StagedUpdate, is what
// `activate_update` starts. run_host calls `stage_update` after a check that
// found a newer release.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "http/http_client.hpp"
#include "runtime/asio.hpp"
#include "update/release_config.hpp"
#include "update/release_manifest.hpp"
#include "update/temp_folder.hpp"
#include "update/update_error.hpp"

namespace zentra::update {

inline constexpr std::string_view kReleasesFolder = "releases";
inline constexpr std::string_view kPackageFile = "package.zip";
inline constexpr std::string_view kHostExecutable = "zentra-host.exe";

// What a stage must hold, checked in this order; "/" separates folders.
inline constexpr std::array<std::string_view, 5> kRequiredFiles = {
    "zentra-host.exe", "zentra-agent.exe", "easytier/easytier-core.exe",
    "easytier/easytier-cli.exe", "easytier/Packet.dll"};

struct StagedUpdate {
  std::int64_t version_code = 0;
  // Removed when released unless kept by a successful activation.
  TempFolder stage;
};

// The first required file that is not a regular file in `stage`.
std::optional<std::string_view> first_missing_file(const std::filesystem::path& stage);

// Writes `package` to a fresh package folder in the releases folder, unpacks
// it into a fresh stage folder named after the version, and checks the
// required files. The package folder is gone when this returns; after a
// failure the stage folder is too, and only the releases folder may remain.
std::expected<StagedUpdate, UpdateError> stage_package(const std::filesystem::path& data_dir,
                                                       const TolvakManifest& manifest,
                                                       base::ByteView package);

// The download address: base, "/windows-x64-host/releases/N/download".
std::string download_url(const ReleaseConfig& config, std::int64_t version_code);

// Downloads the package into memory (refusing it as soon as it grows past the
// signed size), checks its size and SHA-256, then `stage_package`. Download
// failures leave nothing on disk.
asio::awaitable<std::expected<StagedUpdate, UpdateError>> stage_update(
    const http::HttpClient& client, const ReleaseConfig& config,
    const std::filesystem::path& data_dir, const TolvakManifest& manifest);

}  // namespace zentra::update
