#include "update/staged_update.hpp"

#include <string>
#include <system_error>

#include "platform/file_io.hpp"
#include "platform/private_folder.hpp"
#include "update/package_download.hpp"
#include "update/package_extract.hpp"
#include "update/release_constants.hpp"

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
  if (auto made = platform::create_private_folders(releases); !made)
    return std::unexpected(UpdateError(made.error().message()));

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

std::string download_url(const ReleaseConfig& config, std::int64_t version_code) {
  return config.base_url + "/" + std::string(kPlatform) + "/releases/" +
         std::to_string(version_code) + "/download";
}

asio::awaitable<std::expected<StagedUpdate, UpdateError>> stage_update(
    const http::HttpClient& client, const ReleaseConfig& config,
    const std::filesystem::path& data_dir, const TolvakManifest& manifest) {
  http::Request request{.url = download_url(config, manifest.version_code),
                        .total_timeout = config.download_timeout};
  auto response = co_await client.open(std::move(request));
  if (!response) co_return std::unexpected(UpdateError(response.error().message()));
  if (auto status = response->error_for_status(); !status)
    co_return std::unexpected(UpdateError(status.error().message()));

  PackageReceiver receiver(manifest.size, manifest.sha256);
  while (true) {
    auto piece = co_await response->next_chunk();
    if (!piece) co_return std::unexpected(UpdateError(piece.error().message()));
    if (!*piece) break;
    if (auto kept = receiver.add(**piece); !kept) co_return std::unexpected(kept.error());
  }
  if (auto checked = receiver.finish(); !checked) co_return std::unexpected(checked.error());
  co_return stage_package(data_dir, manifest, receiver.bytes());
}

}  // namespace zentra::update
