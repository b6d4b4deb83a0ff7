#include "update/package_download.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "crypto/sha256.hpp"

namespace zentra::update {
PackageReceiver::PackageReceiver(std::int64_t signed_size, std::string expected_sha256)
    : signed_size_(signed_size > 0 ? static_cast<std::uint64_t>(signed_size) : 0),
      expected_sha256_(std::move(expected_sha256)) {}

std::expected<void, UpdateError> PackageReceiver::add(base::ByteView piece) {
  if (piece.empty()) return {};
  if (piece.size() > signed_size_ - bytes_.size())
    return std::unexpected(UpdateError::download_exceeded_size());
  bytes_.insert(bytes_.end(), piece.begin(), piece.end());
  return {};
}

std::expected<void, UpdateError> PackageReceiver::finish() const {
  if (bytes_.size() != signed_size_) return std::unexpected(UpdateError::download_check_failed());
  const std::string actual = base::to_hex(crypto::sha256(bytes_));
  if (!base::equal_ignoring_ascii_case(actual, expected_sha256_))
    return std::unexpected(UpdateError::download_check_failed());
  return {};
}

}  // namespace zentra::update
