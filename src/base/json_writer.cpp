#include "base/json_writer.hpp"

#include <charconv>

namespace zentra::base {
namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr std::string_view kHexDigits = "0123456789abcdef";

}  // namespace

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) raw(",");
  first_.back() = false;
}

void JsonWriter::begin_object() {
  before_value();
  raw("{");
  first_.push_back(true);
}

void JsonWriter::key(std::string_view name) {
  if (!first_.back()) raw(",");
  first_.back() = false;
  quoted(name);
  raw(":");
  after_key_ = true;
}

void JsonWriter::end_object() {
  first_.pop_back();
  raw("}");
}

void JsonWriter::begin_array() {
  before_value();
  raw("[");
  first_.push_back(true);
}

void JsonWriter::end_array() {
  first_.pop_back();
  raw("]");
}

void JsonWriter::string(std::string_view text) {
  before_value();
  quoted(text);
}

void JsonWriter::quoted(std::string_view text) {
  raw("\"");
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::string_view escape;
    char unicode[] = "\\u0000";
    switch (c) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\t':
        escape = "\\t";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\f':
        escape = "\\f";
        break;
      case '\r':
        escape = "\\r";
        break;
      default:
        if (c < kFirstPrintable) {
          unicode[4] = kHexDigits[c >> 4];
          unicode[5] = kHexDigits[c & 0xF];
          escape = unicode;
        }
    }
    if (escape.empty()) continue;
    raw(text.substr(run, i - run));
    raw(escape);
    run = i + 1;
  }
  raw(text.substr(run));
  raw("\"");
}

void JsonWriter::boolean(bool value) {
  before_value();
  raw(value ? "true" : "false");
}

void JsonWriter::null() {
  before_value();
  raw("null");
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
  raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void JsonWriter::signed_integer(std::int64_t value) {
  before_value();
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
  raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void JsonWriter::raw_value(std::string_view json) {
  before_value();
  raw(json);
}

std::string json_string(std::string_view text) {
  JsonWriter writer;
  writer.string(text);
  return writer.text();
}

}  // namespace zentra::base
