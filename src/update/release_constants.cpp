#include "update/release_constants.hpp"

#include <string>

namespace zentra::update {

std::string version_name_of(std::int64_t version_code) {
  return std::string(kVersionNamePrefix) + std::to_string(version_code);
}

}  // namespace zentra::update
