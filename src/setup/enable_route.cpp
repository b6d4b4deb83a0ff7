#include "setup/enable_route.hpp"

namespace zentra::setup {

asio::awaitable<SetupResponse> enable_host(SetupContext&, std::string_view) {
  co_return json_error(status::kInternalServerError, "registration is not available in this build");
}

}  // namespace zentra::setup
