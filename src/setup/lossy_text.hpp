// Bytes from outside (a request, a decoded query value) as text: every
// invalid UTF-8 sequence becomes U+FFFD, the longest valid prefix of a broken
// sequence counting as one. Local to the setup server.
#pragma once

#include <string>
#include <string_view>

namespace zentra::setup {

std::string lossy_utf8(std::string_view bytes);

}  // namespace zentra::setup
