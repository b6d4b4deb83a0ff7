#include <string_view>

#include "update/release_config.hpp"

namespace zentra::update {
namespace {

// The build's list (cmake/release_keys.cmake); it may be empty.
constexpr std::string_view kBuildReleaseKeys[] = {
#include "release_keys.inc"
    "",
};

}  // namespace

std::vector<std::string> build_release_keys() {
  std::vector<std::string> keys;
  for (std::string_view key : kBuildReleaseKeys)
    if (!key.empty()) keys.emplace_back(key);
  return keys;
}

}  // namespace zentra::update
