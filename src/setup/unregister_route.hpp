// POST /api/unregister: stops sharing this PC locally (auto-start off,
// registration and PIN cleared, the network service told). The route's
// single entry; the router calls it.
#pragma once

#include "setup/setup_context.hpp"
#include "setup/setup_response.hpp"

namespace zentra::setup {

SetupResponse unregister_host(SetupContext& context);

}  // namespace zentra::setup
