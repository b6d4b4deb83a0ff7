// One JSON value kept as the text it arrived in, for a member whose content
// is passed on rather than read (the "data" of a signalling message). The
// record layer (json_record.hpp) reads it checked and writes it back unchanged.
#pragma once

#include <string>

namespace zentra::base {

struct RawJson {
  std::string text;  // one complete JSON value, no surrounding whitespace
  bool operator==(const RawJson&) const = default;
};

}  // namespace zentra::base
