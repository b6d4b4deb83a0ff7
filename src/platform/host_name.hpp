// The machine's network host name, which stands in for the Windows computer
// name where COMPUTERNAME is not set. The setup page shows it as the PC's name
// until the PC is registered.
#pragma once

#include <optional>
#include <string>

namespace zentra::platform {

// The host name as the kernel reports it; absent when it cannot be read or
// is empty.
std::optional<std::string> host_name();

}  // namespace zentra::platform
