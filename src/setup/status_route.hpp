// GET /api/status: what the setup page shows, polled every few seconds:
// registration, PIN, auto-start, sign-in and the network state, as one JSON
// object with sorted keys.
#pragma once

#include <string>

#include "setup/setup_context.hpp"
#include "setup/setup_response.hpp"

namespace zentra::setup {

// The status object; `auto_start` and the name of an unregistered PC are
// read by the caller (it asks the system).
base::JsonValue setup_status_value(SetupContext& context, bool auto_start,
                                   const std::string& computer_name);

// The route: the status object with the auto-start value read now.
SetupResponse status_response(SetupContext& context);

}  // namespace zentra::setup
