// The project's strict JSON pull reader: one pass over a text, no document
// tree. The record reader (json_record.hpp) drives it for every record the
// host reads: server bodies, the host-state file and the signed roster.
// Positions in errors: lines count from 1; the column is the number of bytes
// of that line up to and including the byte in question, which is the last
// byte of the value for errors about a value just read (type, range, and the
// record-level errors, placed after the record's closing bracket) and the
// offending byte itself for syntax errors. Nothing read yet is column 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"

namespace zentra::base {

// A reader failure: a text and, once known, the place in the input where it was
// found. The display text ends in " at line {line} column {column}".
class JsonError {
 public:
  // An error whose place is settled later by the reader (the record-level
  // errors, which are known only once their record has been left).
  explicit JsonError(std::string text) : text_(std::move(text)) {}
  JsonError(std::string text, std::size_t line, std::size_t column)
      : text_(std::move(text)), line_(line), column_(column), placed_(true) {}

  const std::string& text() const { return text_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  bool placed() const { return placed_; }
  std::string message() const;
  bool operator==(const JsonError&) const = default;

 private:
  std::string text_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
  bool placed_ = false;
};

using JsonStatus = std::expected<void, JsonError>;

// The kind of the next value, as seen from its first byte.
enum class JsonToken { End, Object, Array, String, Number, True, False, Null, Other };

class JsonReader {
 public:
  // Arrays and objects that would open this level fail (the top-level value is
  // level 1). Values being skipped are not counted.
  static constexpr std::size_t kMaxDepth = 128;

  explicit JsonReader(std::string_view text) : text_(text) {}

  // Skips whitespace and tells what comes next without consuming it.
  JsonToken peek();

  // Containers. `begin_*` fails with the type error for `expected` when the
  // next value is not of that kind. `next_key` reads a key and its colon;
  // `next_*` return false at the closing bracket, which `end_*` then consumes;
  // `end_*` fails with "trailing characters" when a value follows instead.
  // After any error the reader is spent: the whole read has failed.
  JsonStatus begin_object(std::string_view expected);
  std::expected<bool, JsonError> next_key(std::string& key);
  JsonStatus end_object();
  JsonStatus begin_array(std::string_view expected);
  std::expected<bool, JsonError> next_element();
  JsonStatus end_array();

  // Scalars; each fails with the type error naming `expected` (or the given
  // text) for a value of another kind.
  JsonStatus read_string(std::string& out);
  JsonStatus read_string(SecretString& out);
  JsonStatus read_bool(bool& out);
  // An integer in [0, max] or [min, max]; fractions and exponents are type
  // errors, integers outside the range value errors. No floating point is used.
  JsonStatus read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  JsonStatus read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                         std::string_view expected);
  // Consumes a null when one comes next; true when it did.
  std::expected<bool, JsonError> take_null();

  // Skips one complete value of any kind and depth without recursion.
  JsonStatus skip_value();
  // Skips one complete value and yields its text exactly as written (without
  // the whitespace around it); the view points into the reader's input.
  std::expected<std::string_view, JsonError> read_raw();

  // Only whitespace may remain.
  JsonStatus finish();

  // "invalid type: {unexpected}, expected {expected}" for the next value,
  // which is consumed when it is a scalar so that the position lies after it.
  JsonError invalid_type(std::string_view expected);
  // Places an error that has no place yet at the current position.
  JsonError place(JsonError error) const;
  // After a record-level failure inside a container: moves past whitespace and
  // the closing bracket if it comes next, so that the error is placed there.
  void settle_after_failure(char close);

 private:
  struct Number {
    std::string_view text;    // as written
    std::string_view digits;  // integer part without sign
    bool negative = false;
    bool integral = true;
  };
  enum class Sink { Discard, Text, Secret };

  JsonError error_at(std::string text, std::size_t index) const;
  JsonError error_here(std::string text) const;  // after the last consumed byte
  JsonError error_next(std::string text) const;  // at the next byte
  void skip_whitespace();
  JsonStatus enter();
  JsonStatus end_container(char close, std::string_view eof);
  // Steps over the separator before the next member or element: true when one
  // follows, false at `close`.
  std::expected<bool, JsonError> next_item(char close, std::string_view eof,
                                           std::string_view expected);
  JsonStatus parse_literal(std::string_view rest);
  std::expected<Number, JsonError> parse_number();
  JsonStatus parse_string(Sink sink, std::string* text, SecretString* secret);
  std::expected<std::uint32_t, JsonError> parse_hex4();
  std::string describe_number(const Number& number);

  std::string_view text_;
  std::size_t pos_ = 0;
  // Per open container: no member read yet. Its size is the nesting depth.
  std::vector<bool> first_;
  std::vector<bool> skip_stack_;
};

}  // namespace zentra::base
