// The downloaded package as it arrives, checked against its signed manifest:
// a piece that would take it past the signed size is refused at once (nothing
// of it is kept), and at the end the size and the SHA-256 must both match.
// `stage_update` feeds it the body pieces of the download.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "base/bytes.hpp"
#include "update/update_error.hpp"

namespace zentra::update {

class PackageReceiver {
 public:
  // `expected_sha256` is hexadecimal in either letter case.
  PackageReceiver(std::int64_t signed_size, std::string expected_sha256);

  // "Core download exceeded its signed size" when the piece would go past the
  // signed size; empty pieces are skipped.
  std::expected<void, UpdateError> add(base::ByteView piece);
  // "Core download failed its size or SHA-256 check" unless exactly the signed
  // size arrived and its SHA-256 matches.
  std::expected<void, UpdateError> finish() const;

  const base::Bytes& bytes() const { return bytes_; }

 private:
  std::uint64_t signed_size_;
  std::string expected_sha256_;
  base::Bytes bytes_;
};

}  // namespace zentra::update
