// The setup page served at GET /: one inline HTML document, the same bytes on
// every request.
#pragma once

#include <string_view>

namespace zentra::setup {

std::string_view setup_page();

}  // namespace zentra::setup
