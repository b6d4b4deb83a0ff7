// A folder of the updater with a random name, owned by the step that made it:
// the package folder, the stage folder and the ready folder. Releasing it
// removes it with everything in it, unless it was kept (a stage that became
// the running build).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>

#include "update/update_error.hpp"

namespace zentra::update {

inline constexpr std::size_t kTempNameRandomChars = 6;
inline constexpr std::size_t kTempNameAttempts = 65536;
// The name prefix of the package and ready folders.
inline constexpr std::string_view kTempFolderPrefix = ".tmp";

class TempFolder {
 public:
  // Creates `parent`/`prefix` + 6 characters of A-Z, a-z, 0-9, drawing a new
  // name while an entry of that name exists, up to 65,536 times. `parent`
  // must exist.
  static std::expected<TempFolder, UpdateError> create(const std::filesystem::path& parent,
                                                       std::string_view prefix);

  // Owns nothing (a place to move a folder into).
  TempFolder() = default;
  TempFolder(TempFolder&& other) noexcept;
  TempFolder& operator=(TempFolder&& other) noexcept;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  // Removes the folder and its content unless kept; errors are ignored.
  ~TempFolder();

  const std::filesystem::path& path() const { return path_; }
  // Leaves the folder in place when this owner is released.
  void keep() { kept_ = true; }

 private:
  explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  void remove();

  std::filesystem::path path_;
  bool kept_ = false;
};

}  // namespace zentra::update
