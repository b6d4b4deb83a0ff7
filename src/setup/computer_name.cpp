#include "setup/computer_name.hpp"

#include <optional>

#include "base/settings.hpp"
#include "base/utf8.hpp"
#include "platform/host_name.hpp"

namespace zentra::setup {
namespace {

std::optional<std::string> valid_name(std::optional<std::string> name) {
  if (!name || name->empty() || !base::is_utf8(*name)) return std::nullopt;
  return name;
}

}  // namespace

std::string computer_name() {
  return computer_name(base::process_environment("COMPUTERNAME"), platform::host_name());
}

std::string computer_name(std::optional<std::string> variable,
                          std::optional<std::string> host_name) {
  if (auto name = valid_name(std::move(variable))) return std::move(*name);
  if (auto name = valid_name(std::move(host_name))) return std::move(*name);
  return kFallbackComputerName;
}

}  // namespace zentra::setup
