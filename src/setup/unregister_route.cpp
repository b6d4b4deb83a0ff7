#include "setup/unregister_route.hpp"

namespace zentra::setup {

SetupResponse unregister_host(SetupContext&) {
  return json_error(status::kInternalServerError, "unregistering is not available in this build");
}

}  // namespace zentra::setup
