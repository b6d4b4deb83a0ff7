#include "setup/setup_router.hpp"

#include <array>

#include "setup/enable_route.hpp"
#include "setup/request_guard.hpp"
#include "setup/setup_page.hpp"
#include "setup/setup_request.hpp"
#include "setup/sign_in.hpp"
#include "setup/status_route.hpp"
#include "setup/unregister_route.hpp"

namespace zentra::setup {
namespace {

enum class Route { Page, Status, SignInStart, SignInCallback, Enable, Unregister };

struct RouteEntry {
  std::string_view method;
  std::string_view path;
  Route route;
};

constexpr std::array<RouteEntry, 6> kRoutes = {{
    {"GET", "/", Route::Page},
    {"GET", "/api/status", Route::Status},
    {"GET", "/auth/start", Route::SignInStart},
    {"GET", "/callback", Route::SignInCallback},
    {"POST", "/api/enable", Route::Enable},
    {"POST", "/api/unregister", Route::Unregister},
}};

std::optional<Route> find_route(const SetupRequest& request) {
  for (const auto& entry : kRoutes) {
    if (entry.method == request.method && entry.path == request.path) return entry.route;
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<SetupResponse> setup_handle_request(std::string_view request_text,
                                                    SetupContext& context) {
  const SetupRequest request = parse_setup_request(request_text);
  if (!request_allowed(request, context.port)) co_return forbidden_response();
  const auto route = find_route(request);
  if (!route) co_return not_found_response();
  switch (*route) {
    case Route::Page:
      co_return page_response(setup_page(context.settings.web_client_url));
    case Route::Status:
      co_return status_response(context);
    case Route::SignInStart:
      co_return auth_start(context);
    case Route::SignInCallback:
      co_return co_await auth_callback(context, request.query);
    case Route::Enable:
      co_return co_await enable_host(context, request.body);
    case Route::Unregister:
      co_return unregister_host(context);
  }
  co_return not_found_response();
}

}  // namespace zentra::setup
