#include <limits.h>
#include <unistd.h>

#include <array>

#include "platform/host_name.hpp"

namespace zentra::platform {

std::optional<std::string> host_name() {
  std::array<char, HOST_NAME_MAX + 1> buffer{};
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
  std::string name(buffer.data());
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace zentra::platform
