// The name the setup page shows for an unregistered PC: the COMPUTERNAME
// variable when it is set and valid UTF-8, else the machine's host name, else
// "My-PC". Read on every status request.
#pragma once

#include <string>

namespace zentra::setup {

inline constexpr const char* kFallbackComputerName = "My-PC";

std::string computer_name();

}  // namespace zentra::setup
