// One request to the setup server, split the forgiving way the server routes
// it: no part of the text makes parsing fail, missing parts take defaults
// (method "", target "/"). The fields are views into the request text. The
// router uses the method, path, query and body; the request guard looks at
// the Host and Origin header fields.
#pragma once

#include <string_view>
#include <vector>

namespace zentra::setup {

struct SetupRequest {
  std::string_view method;
  std::string_view path;     // the target up to its first "?", not decoded
  std::string_view query;    // what follows that "?", possibly empty
  std::string_view headers;  // the lines between the first line and the empty line
  std::string_view body;     // everything after the first "\r\n\r\n"
};

// `text` must be valid UTF-8 (the server decodes the bytes lossily first).
SetupRequest parse_setup_request(std::string_view text);

// The values of every header field called `name` (compared without regard to
// ASCII case), without surrounding spaces and tabs, in order.
std::vector<std::string_view> header_values(std::string_view headers, std::string_view name);

}  // namespace zentra::setup
