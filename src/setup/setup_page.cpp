#include "setup/setup_page.hpp"

namespace zentra::setup {
namespace {

// A minimal page until the full setup page (sign-in, registration form and
// status polling) replaces it.
constexpr std::string_view kSetupPage =
    "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
    "<title>Orvix Remote</title></head><body><h1>Orvix Remote</h1>"
    "<p><a href=\"/api/status\">/api/status</a></p></body></html>";

}  // namespace

std::string_view setup_page() {
  return kSetupPage;
}

}  // namespace zentra::setup
