// The body of POST /api/enable: the name to register under, the connection
// PIN and the auto-start choice. Read by the enable route with the strict
// record reader, as an object (other members ignored) or as the array of the
// three values in this order; a refusal carries the reader's own text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/json_reader.hpp"
#include "base/secret.hpp"

namespace zentra::setup {

struct EnableRequest {
  std::string host_name;   // as sent; the route trims it
  base::SecretString pin;  // used as given, never trimmed
  bool auto_start = false;
};

std::expected<EnableRequest, base::JsonError> parse_enable_request(std::string_view body);

}  // namespace zentra::setup
