#include "update/package_download.hpp"

#include <algorithm>

#include "crypto/sha256.hpp"

namespace zentra::update {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace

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
  if (!equal_ignoring_ascii_case(actual, expected_sha256_))
    return std::unexpected(UpdateError::download_check_failed());
  return {};
}

}  // namespace zentra::update
