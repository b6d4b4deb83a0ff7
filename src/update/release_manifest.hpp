// The release manifest as the release server sends it, inside the answer to a
// release check, read by the strict record reader: keys in any order, unknown
// keys skipped, a duplicate or missing required key a decoding error, integers
// signed 64-bit without fraction or exponent. The release check reads it; the
// signature and field checks (release_verify.hpp) and the download use it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/json_reader.hpp"
#include "base/json_record.hpp"

namespace zentra::update {

// Fields in their declared order.
struct TolvakManifest {
  std::string app;
  std::string platform;
  std::string channel;
  std::int64_t version_code = 0;
  std::string version_name;
  std::string file;
  std::int64_t size = 0;
  std::string sha256;  // hexadecimal, as given
  std::int64_t min_version_code = 0;
  std::string notes;
  std::string published_at;
  std::string signature;  // standard base64 of the Ed25519 signature
  bool operator==(const TolvakManifest&) const = default;
};

// The body of the check answer; members other than `manifest` are ignored.
struct CheckResponse {
  TolvakManifest manifest;
};

// One complete body: only whitespace may follow the document.
std::expected<CheckResponse, base::JsonError> read_check_response(std::string_view body);

}  // namespace zentra::update

namespace zentra::base {

template <>
struct JsonRecordOf<update::TolvakManifest> {
  static const JsonRecord& get();
};
template <>
struct JsonRecordOf<update::CheckResponse> {
  static const JsonRecord& get();
};

}  // namespace zentra::base
