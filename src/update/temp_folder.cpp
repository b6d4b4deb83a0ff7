#include "update/temp_folder.hpp"

#include <array>
#include <string>
#include <system_error>

#include "base/random.hpp"

namespace zentra::update {
namespace {

constexpr std::string_view kNameAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string random_name(std::string_view prefix) {
  std::string name(prefix);
  for (std::size_t i = 0; i < kTempNameRandomChars; ++i)
    name.push_back(kNameAlphabet[base::random_below(kNameAlphabet.size())]);
  return name;
}

}  // namespace

std::expected<TempFolder, UpdateError> TempFolder::create(const std::filesystem::path& parent,
                                                          std::string_view prefix) {
  std::error_code error;
  for (std::size_t attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::filesystem::path candidate = parent / random_name(prefix);
    // create_directory reports an existing directory as "not created" without
    // an error, and any other existing entry as "file exists".
    if (std::filesystem::create_directory(candidate, error))
      return TempFolder(std::move(candidate));
    if (error && error != std::errc::file_exists)
      return std::unexpected(UpdateError::from_os(error));
  }
  return std::unexpected(UpdateError::from_os(std::make_error_code(std::errc::file_exists)));
}

TempFolder::TempFolder(TempFolder&& other) noexcept
    : path_(std::move(other.path_)), kept_(other.kept_) {
  other.path_.clear();
}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    kept_ = other.kept_;
    other.path_.clear();
  }
  return *this;
}

TempFolder::~TempFolder() {
  remove();
}

void TempFolder::remove() {
  if (path_.empty() || kept_) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

}  // namespace zentra::update
