// Fixed values of the release protocol: what a manifest must name to be for
// this product, and the limits the check and the download enforce. Used by the
// manifest checks, the release check and the download.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zentra::update {

inline constexpr std::string_view kApplicationId = "orvix-remote";
inline constexpr std::string_view kPlatform = "windows-x64-host";
inline constexpr std::string_view kChannel = "stable";
inline constexpr std::string_view kVersionNamePrefix = "0.1.";
// The package name is "orvix-remote-" + versionName + "-" + platform + ".zip".
inline constexpr std::string_view kPackageNameSuffix = ".zip";
inline constexpr std::int64_t kMinPackageSize = 1;
inline constexpr std::int64_t kMaxPackageSize = 64LL * 1024 * 1024;
inline constexpr std::string_view kSignedTextHeader = "tolvak-release-v1";

// The version name of a version code: "0.1." followed by the code.
std::string version_name_of(std::int64_t version_code);

}  // namespace zentra::update
