#include "update/release_manifest.hpp"

namespace zentra::base {

using update::CheckResponse;
using update::TolvakManifest;

const JsonRecord& JsonRecordOf<TolvakManifest>::get() {
  static constexpr JsonField kFields[] = {
      json_field<&TolvakManifest::app>("app"),
      json_field<&TolvakManifest::platform>("platform"),
      json_field<&TolvakManifest::channel>("channel"),
      json_field<&TolvakManifest::version_code>("versionCode"),
      json_field<&TolvakManifest::version_name>("versionName"),
      json_field<&TolvakManifest::file>("file"),
      json_field<&TolvakManifest::size>("size"),
      json_field<&TolvakManifest::sha256>("sha256"),
      json_field<&TolvakManifest::min_version_code>("minVersionCode", JsonPresence::Defaulted),
      json_field<&TolvakManifest::notes>("notes", JsonPresence::Defaulted),
      json_field<&TolvakManifest::published_at>("publishedAt"),
      json_field<&TolvakManifest::signature>("signature"),
  };
  static constexpr JsonRecord kRecord{"TolvakManifest", kFields};
  return kRecord;
}

const JsonRecord& JsonRecordOf<CheckResponse>::get() {
  static constexpr JsonField kFields[] = {json_field<&CheckResponse::manifest>("manifest")};
  static constexpr JsonRecord kRecord{"CheckResponse", kFields};
  return kRecord;
}

}  // namespace zentra::base

namespace zentra::update {

std::expected<CheckResponse, base::JsonError> read_check_response(std::string_view body) {
  return base::parse_json<CheckResponse>(body);
}

}  // namespace zentra::update
