// The project's compact JSON writer: no whitespace, members in the order they
// are written, strings escaped only where JSON requires it. The output buffer
// is a SecretBytes, so that text holding secrets (the host-state record) is
// wiped with the writer; the record layer (json_record.hpp) drives it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"

namespace zentra::base {

class JsonWriter {
 public:
  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  void string(std::string_view text);
  void boolean(bool value);
  void null();
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  // Text that already is one complete JSON value, written unchanged.
  void raw_value(std::string_view json);

  SecretBytes take() { return std::move(out_); }
  std::string text() const { return std::string(out_.chars()); }

 private:
  void before_value();
  void raw(std::string_view text) { out_.append(as_bytes(text)); }
  void quoted(std::string_view text);

  SecretBytes out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
};

// One JSON string literal, quoted and escaped as the writer does it.
std::string json_string(std::string_view text);

}  // namespace zentra::base
