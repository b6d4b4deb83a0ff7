// Where the release check and the download go, which build is asking, and
// which keys may sign a release. run_host and `--check-update` fill it from the
// settings, the build's version code and the build's trusted keys; tests fill
// it with a fake server's address and a key of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zentra::update {

inline constexpr std::chrono::seconds kCheckTimeout{5};
inline constexpr std::chrono::seconds kDownloadTimeout{90};

struct ReleaseConfig {
  // HTTPS origin of the release server and the application path, no trailing "/".
  std::string base_url;
  // The running build's version code.
  std::int64_t version_code = 0;
  // Standard base64 texts of 32-byte Ed25519 public keys, tried in order.
  std::vector<std::string> trusted_keys;
  // Each covers connecting, the answer and the whole body.
  std::chrono::steady_clock::duration check_timeout = kCheckTimeout;
  std::chrono::steady_clock::duration download_timeout = kDownloadTimeout;
};

// The release-signing keys this build was configured with (a build-time
// setting; nothing at run time adds one). Empty for a build given none: it then
// trusts no release.
std::vector<std::string> build_release_keys();

}  // namespace zentra::update
