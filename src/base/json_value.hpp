// A small JSON value for the few places that hand a JSON object to another
// component instead of text (the status values shown by the setup page).
// Object members are kept sorted by key in byte order, so a value written out
// always lists its members in that order whatever order they were set in.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/json_writer.hpp"

namespace zentra::base {

class JsonValue {
 public:
  using Object = std::map<std::string, JsonValue, std::less<>>;
  using Array = std::vector<JsonValue>;

  JsonValue() = default;  // null
  JsonValue(std::nullptr_t) {}
  JsonValue(bool value) : data_(value) {}
  JsonValue(std::uint64_t value) : data_(value) {}
  JsonValue(std::int64_t value) : data_(value) {}
  JsonValue(unsigned value) : data_(std::uint64_t{value}) {}
  JsonValue(int value) : data_(std::int64_t{value}) {}
  JsonValue(std::string value) : data_(std::move(value)) {}
  JsonValue(const char* value) : data_(std::string(value)) {}
  JsonValue(Object value) : data_(std::move(value)) {}
  JsonValue(Array value) : data_(std::move(value)) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(data_); }
  const Object* as_object() const { return std::get_if<Object>(&data_); }
  const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  bool operator==(const JsonValue&) const = default;

  void write(JsonWriter& writer) const;
  // Compact text, as the writer produces it.
  std::string text() const;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, std::string, Array, Object> data_;
};

}  // namespace zentra::base
