// The name the setup page shows for an unregistered PC: the COMPUTERNAME
// variable when it is set and valid UTF-8, else the machine's host name, else
// "My-PC". Read on every status request.
#pragma once

#include <optional>
#include <string>

namespace zentra::setup {

inline constexpr const char* kFallbackComputerName = "My-PC";

// The name from the system's two sources.
std::string computer_name();
// The name from the two sources' values, as read (absent when unset).
std::string computer_name(std::optional<std::string> variable,
                          std::optional<std::string> host_name);

}  // namespace zentra::setup
