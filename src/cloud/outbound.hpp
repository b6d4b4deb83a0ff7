// A message the signalling service sends to the host, one JSON object per
// Text frame: read here with the strict JSON reader. The signalling client
// dispatches on its type; the invite handler reads an invitation's "data".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.hpp"
#include "base/raw_json.hpp"

namespace zentra::cloud {

struct Outbound {
  std::string type;
  std::string from;
  std::string from_conn;
  std::string from_name;
  std::string session;
  std::optional<base::RawJson> data;  // any value but null, exactly as received
  std::string conn;
  std::string device;
  std::optional<bool> online;
  std::vector<std::string> list;
  std::string code;
  bool operator==(const Outbound&) const = default;
};

// One frame's text as an Outbound. Keys are exact; unknown keys are skipped;
// a duplicated key, a missing "type", a null or mistyped text member, or
// anything after the object fails with the reader's error.
std::expected<Outbound, base::JsonError> read_outbound(std::string_view text);

// The text under `key` when "data" is an object holding a JSON string there
// (the last occurrence counts); nothing otherwise.
std::optional<std::string> outbound_data_text(const Outbound& message, std::string_view key);

}  // namespace zentra::cloud
