// The setup page served at GET /: one self-contained HTML document (style and
// script inline, nothing loaded from elsewhere) built into the executable from
// setup_page.html. The only thing written in when it is served is the address
// of the product's web client, which the page names after a successful enable.
#pragma once

#include <string>
#include <string_view>

namespace zentra::setup {

// The page with `web_client_url` written in as a JavaScript string literal.
// The address is a setting, so it is escaped for a script element: it stays
// one string whatever it holds, and invalid UTF-8 becomes U+FFFD.
std::string setup_page(std::string_view web_client_url);

}  // namespace zentra::setup
