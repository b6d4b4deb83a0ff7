#include "update/staged_update.hpp"

#include <string>
#include <system_error>

#include "platform/new_file.hpp"
#include "update/package_extract.hpp"

namespace zentra::update {
namespace {

std::expected<void, UpdateError> write_package(const std::filesystem::path& path,
                                               base::ByteView package) {
  auto file = platform::NewFile::create(path, platform::FileMode::Plain);
  if (!file) return std::unexpected(UpdateError(file.error().message()));
  if (auto written = file->write(package); !written)
    return std::unexpected(UpdateError(written.error().message()));
  if (auto closed = file->close(); !closed)
    return std::unexpected(UpdateError(closed.error().message()));
  return {};
}

}  // namespace

std::optional<std::string_view> first_missing_file(const std::filesystem::path& stage) {
  for (std::string_view name : kRequiredFiles) {
    std::error_code error;
    // A folder of that name, or a path that cannot be looked at, is missing.
    if (!std::filesystem::is_regular_file(stage / name, error) || error) return name;
  }
  return std::nullopt;
}

std::expected<StagedUpdate, UpdateError> stage_package(const std::filesystem::path& data_dir,
                                                       const TolvakManifest& manifest,
                                                       base::ByteView package) {
  const std::filesystem::path releases = data_dir / kReleasesFolder;
  std::error_code error;
  std::filesystem::create_directories(releases, error);
  if (error) return std::unexpected(UpdateError::from_os(error));

  auto package_folder = TempFolder::create(releases, kTempFolderPrefix);
  if (!package_folder) return std::unexpected(package_folder.error());
  const std::filesystem::path package_path = package_folder->path() / kPackageFile;
  if (auto written = write_package(package_path, package); !written)
    return std::unexpected(written.error());

  auto stage = TempFolder::create(releases, manifest.version_name + "-");
  if (!stage) return std::unexpected(stage.error());
  if (auto unpacked = extract_package(package_path, stage->path()); !unpacked)
    return std::unexpected(unpacked.error());
  if (auto missing = first_missing_file(stage->path()))
    return std::unexpected(UpdateError::missing_file(std::string(*missing)));
  return StagedUpdate{manifest.version_code, std::move(*stage)};
}

}  // namespace zentra::update
