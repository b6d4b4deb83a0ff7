// Opening a web address in the user's browser, as the setup wizard's start
// does: `xdg-open` found on PATH, started with the host's standard streams.
// Nothing is reported: a missing opener or a failure is ignored.
#pragma once

#include <string>

#include "runtime/asio.hpp"

namespace zentra::platform {

inline constexpr const char* kBrowserOpener = "xdg-open";

// Starts the opener and returns at once; the opener is not killed with the
// host (the browser it starts lives on) and is reaped when it ends.
void open_browser(const asio::any_io_executor& executor, const std::string& url);

}  // namespace zentra::platform
