#include "base/json_reader.hpp"

#include <algorithm>
#include <cstdio>

#include "base/debug_text.hpp"
#include "base/utf8.hpp"

namespace zentra::base {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";

constexpr std::uint32_t kHighSurrogateFirst = 0xD800;
constexpr std::uint32_t kLowSurrogateFirst = 0xDC00;
constexpr std::uint32_t kLowSurrogateLast = 0xDFFF;
constexpr std::uint32_t kFirstControl = 0x20;

bool is_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The integer part of a number as an unsigned 64-bit magnitude; false on overflow.
bool parse_magnitude(std::string_view digits, std::uint64_t& out) {
  constexpr std::uint64_t kBase = 10;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (__builtin_mul_overflow(value, kBase, &value)) return false;
    if (__builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) return false;
  }
  out = value;
  return true;
}

std::string type_error_text(std::string_view unexpected, std::string_view expected) {
  return "invalid type: " + std::string(unexpected) + ", expected " + std::string(expected);
}

std::string value_error_text(std::string_view unexpected, std::string_view expected) {
  return "invalid value: " + std::string(unexpected) + ", expected " + std::string(expected);
}

}  // namespace

std::string JsonError::message() const {
  return text_ + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
}

JsonError JsonReader::error_at(std::string text, std::size_t index) const {
  const std::string_view before = text_.substr(0, index);
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_break = before.rfind('\n');
  const std::size_t column = last_break == std::string_view::npos ? index : index - last_break - 1;
  return JsonError(std::move(text), line, column);
}

JsonError JsonReader::error_here(std::string text) const {
  return error_at(std::move(text), pos_);
}

JsonError JsonReader::error_next(std::string text) const {
  return error_at(std::move(text), std::min(pos_ + 1, text_.size()));
}

JsonError JsonReader::place(JsonError error) const {
  if (error.placed()) return error;
  return error_here(error.text());
}

void JsonReader::skip_whitespace() {
  while (pos_ < text_.size() && is_whitespace(text_[pos_]))
    ++pos_;
}

JsonToken JsonReader::peek() {
  skip_whitespace();
  if (pos_ >= text_.size()) return JsonToken::End;
  switch (text_[pos_]) {
    case '{':
      return JsonToken::Object;
    case '[':
      return JsonToken::Array;
    case '"':
      return JsonToken::String;
    case 't':
      return JsonToken::True;
    case 'f':
      return JsonToken::False;
    case 'n':
      return JsonToken::Null;
    case '-':
      return JsonToken::Number;
    default:
      return is_digit(text_[pos_]) ? JsonToken::Number : JsonToken::Other;
  }
}

JsonStatus JsonReader::enter() {
  if (first_.size() + 1 >= kMaxDepth)
    return std::unexpected(error_next("recursion limit exceeded"));
  ++pos_;
  first_.push_back(true);
  return {};
}

JsonStatus JsonReader::begin_object(std::string_view expected) {
  if (peek() != JsonToken::Object) return std::unexpected(invalid_type(expected));
  return enter();
}

JsonStatus JsonReader::begin_array(std::string_view expected) {
  if (peek() != JsonToken::Array) return std::unexpected(invalid_type(expected));
  return enter();
}

std::expected<bool, JsonError> JsonReader::next_item(char close, std::string_view eof,
                                                     std::string_view expected) {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error_next(std::string(eof)));
  const char c = text_[pos_];
  if (c == close) return false;
  if (!first_.back() && c == ',') {
    ++pos_;
    skip_whitespace();
  } else if (first_.back()) {
    first_.back() = false;
  } else {
    return std::unexpected(error_next(std::string(expected)));
  }
  if (pos_ >= text_.size()) return std::unexpected(error_next(std::string(kEofValue)));
  if (text_[pos_] == close) return std::unexpected(error_next(std::string(kTrailingComma)));
  return true;
}

std::expected<bool, JsonError> JsonReader::next_key(std::string& key) {
  auto more = next_item('}', kEofObject, "expected `,` or `}`");
  if (!more || !*more) return more;
  if (text_[pos_] != '"') return std::unexpected(error_next("key must be a string"));
  key.clear();
  if (auto ok = parse_string(Sink::Text, &key, nullptr); !ok) return std::unexpected(ok.error());
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error_next(std::string(kEofObject)));
  if (text_[pos_] != ':') return std::unexpected(error_next("expected `:`"));
  ++pos_;
  return true;
}

std::expected<bool, JsonError> JsonReader::next_element() {
  return next_item(']', kEofList, "expected `,` or `]`");
}

JsonStatus JsonReader::end_container(char close, std::string_view eof) {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error_next(std::string(eof)));
  if (text_[pos_] == close) {
    ++pos_;
    first_.pop_back();
    return {};
  }
  if (text_[pos_] == ',') {
    ++pos_;
    skip_whitespace();
    if (pos_ < text_.size() && text_[pos_] == close) {
      return std::unexpected(error_next(std::string(kTrailingComma)));
    }
  }
  return std::unexpected(error_next(std::string(kTrailingCharacters)));
}

JsonStatus JsonReader::end_object() {
  return end_container('}', kEofObject);
}
JsonStatus JsonReader::end_array() {
  return end_container(']', kEofList);
}

void JsonReader::settle_after_failure(char close) {
  skip_whitespace();
  if (pos_ < text_.size() && text_[pos_] == close) ++pos_;
}

JsonStatus JsonReader::parse_literal(std::string_view word) {
  for (char expected : word) {
    if (pos_ >= text_.size()) return std::unexpected(error_next(std::string(kEofValue)));
    if (text_[pos_] != expected) return std::unexpected(error_next("expected ident"));
    ++pos_;
  }
  return {};
}

std::expected<JsonReader::Number, JsonError> JsonReader::parse_number() {
  Number number;
  const std::size_t start = pos_;
  const auto digit_run = [&] {
    const std::size_t first = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_]))
      ++pos_;
    return pos_ > first;
  };
  const auto bad = [&]() -> std::unexpected<JsonError> {
    return std::unexpected(
        error_next(std::string(pos_ >= text_.size() ? kEofValue : kInvalidNumber)));
  };
  if (text_[pos_] == '-') {
    number.negative = true;
    ++pos_;
  }
  const std::size_t digits_start = pos_;
  if (pos_ < text_.size() && text_[pos_] == '0') {
    ++pos_;
    // A leading zero stands alone.
    if (pos_ < text_.size() && is_digit(text_[pos_]))
      return std::unexpected(error_next(std::string(kInvalidNumber)));
  } else if (!digit_run()) {
    return bad();
  }
  number.digits = text_.substr(digits_start, pos_ - digits_start);
  if (pos_ < text_.size() && text_[pos_] == '.') {
    number.integral = false;
    ++pos_;
    if (!digit_run()) return bad();
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    number.integral = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit_run()) return bad();
  }
  number.text = text_.substr(start, pos_ - start);
  return number;
}

std::string JsonReader::describe_number(const Number& number) {
  // Shown as written: no conversion through floating point.
  return std::string(number.integral ? "integer `" : "floating point `") +
         std::string(number.text) + "`";
}

std::expected<std::uint32_t, JsonError> JsonReader::parse_hex4() {
  constexpr std::size_t kHexDigits = 4;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < kHexDigits; ++i) {
    if (pos_ >= text_.size()) return std::unexpected(error_next(std::string(kEofString)));
    const int digit = hex_value(text_[pos_]);
    if (digit < 0) return std::unexpected(error_next(std::string(kInvalidEscape)));
    value = value * 16 + static_cast<std::uint32_t>(digit);
    ++pos_;
  }
  return value;
}

JsonStatus JsonReader::parse_string(Sink sink, std::string* text, SecretString* secret) {
  const auto emit = [&](std::string_view piece) {
    if (sink == Sink::Text) {
      text->append(piece);
    } else if (sink == Sink::Secret) {
      secret->append(piece);
    }
  };
  ++pos_;  // opening quote
  std::size_t run_start = pos_;
  while (true) {
    if (pos_ >= text_.size()) return std::unexpected(error_next(std::string(kEofString)));
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      emit(text_.substr(run_start, pos_ - run_start));
      ++pos_;
      return {};
    }
    if (c == '\\') {
      emit(text_.substr(run_start, pos_ - run_start));
      ++pos_;
      if (pos_ >= text_.size()) return std::unexpected(error_next(std::string(kEofString)));
      const char escape = text_[pos_++];
      switch (escape) {
        case '"':
          emit("\"");
          break;
        case '\\':
          emit("\\");
          break;
        case '/':
          emit("/");
          break;
        case 'b':
          emit("\b");
          break;
        case 'f':
          emit("\f");
          break;
        case 'n':
          emit("\n");
          break;
        case 'r':
          emit("\r");
          break;
        case 't':
          emit("\t");
          break;
        case 'u': {
          auto unit = parse_hex4();
          if (!unit) return std::unexpected(unit.error());
          std::uint32_t cp = *unit;
          if (cp >= kLowSurrogateFirst && cp <= kLowSurrogateLast) {
            return std::unexpected(error_here("lone trailing surrogate in hex escape"));
          }
          if (cp >= kHighSurrogateFirst && cp < kLowSurrogateFirst) {
            if (text_.substr(pos_, 2) != "\\u") {
              return std::unexpected(error_here("lone leading surrogate in hex escape"));
            }
            pos_ += 2;
            auto low = parse_hex4();
            if (!low) return std::unexpected(low.error());
            if (*low < kLowSurrogateFirst || *low > kLowSurrogateLast) {
              return std::unexpected(error_here("lone leading surrogate in hex escape"));
            }
            constexpr std::uint32_t kSupplementaryBase = 0x10000;
            constexpr unsigned kSurrogateBits = 10;
            cp = kSupplementaryBase + ((cp - kHighSurrogateFirst) << kSurrogateBits) +
                 (*low - kLowSurrogateFirst);
          }
          char utf8[kMaxUtf8SequenceSize];
          emit(std::string_view(utf8, encode_utf8(cp, utf8)));
          break;
        }
        default:
          return std::unexpected(error_here(std::string(kInvalidEscape)));
      }
      run_start = pos_;
      continue;
    }
    if (c < kFirstControl) {
      return std::unexpected(
          error_next("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c < 0x80) {
      ++pos_;
      continue;
    }
    const std::size_t length = utf8_sequence_length(text_.substr(pos_));
    if (length == kUtf8Truncated) {
      pos_ = text_.size();
      return std::unexpected(error_here(std::string(kEofString)));
    }
    if (length == 0) return std::unexpected(error_next(std::string(kInvalidUnicode)));
    pos_ += length;
  }
}

JsonStatus JsonReader::read_string(std::string& out) {
  if (peek() != JsonToken::String) return std::unexpected(invalid_type("a string"));
  out.clear();
  return parse_string(Sink::Text, &out, nullptr);
}

JsonStatus JsonReader::read_string(SecretString& out) {
  if (peek() != JsonToken::String) return std::unexpected(invalid_type("a string"));
  out.clear();
  return parse_string(Sink::Secret, nullptr, &out);
}

JsonStatus JsonReader::read_bool(bool& out) {
  const JsonToken token = peek();
  if (token == JsonToken::True) {
    out = true;
    return parse_literal("true");
  }
  if (token == JsonToken::False) {
    out = false;
    return parse_literal("false");
  }
  return std::unexpected(invalid_type("a boolean"));
}

std::expected<bool, JsonError> JsonReader::take_null() {
  if (peek() != JsonToken::Null) return false;
  if (auto ok = parse_literal("null"); !ok) return std::unexpected(ok.error());
  return true;
}

JsonStatus JsonReader::read_unsigned(std::uint64_t& out, std::uint64_t max,
                                     std::string_view expected) {
  if (peek() != JsonToken::Number) return std::unexpected(invalid_type(expected));
  auto number = parse_number();
  if (!number) return std::unexpected(number.error());
  if (!number->integral) {
    return std::unexpected(error_here(type_error_text(describe_number(*number), expected)));
  }
  std::uint64_t magnitude = 0;
  const bool fits = parse_magnitude(number->digits, magnitude);
  // "-0" is zero; every other negative integer is out of range.
  if (!fits || magnitude > max || (number->negative && magnitude != 0)) {
    return std::unexpected(error_here(value_error_text(describe_number(*number), expected)));
  }
  out = magnitude;
  return {};
}

JsonStatus JsonReader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                                   std::string_view expected) {
  if (peek() != JsonToken::Number) return std::unexpected(invalid_type(expected));
  auto number = parse_number();
  if (!number) return std::unexpected(number.error());
  if (!number->integral) {
    return std::unexpected(error_here(type_error_text(describe_number(*number), expected)));
  }
  std::uint64_t magnitude = 0;
  bool fits = parse_magnitude(number->digits, magnitude);
  std::int64_t value = 0;
  if (fits && number->negative) {
    // |min| computed without overflowing: -(min + 1) + 1.
    const std::uint64_t limit = static_cast<std::uint64_t>(-(min + 1)) + 1;
    fits = magnitude <= limit;
    if (fits) value = magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
  } else if (fits) {
    fits = magnitude <= static_cast<std::uint64_t>(max);
    value = static_cast<std::int64_t>(magnitude);
  }
  if (!fits || value < min) {
    return std::unexpected(error_here(value_error_text(describe_number(*number), expected)));
  }
  out = value;
  return {};
}

JsonError JsonReader::invalid_type(std::string_view expected) {
  std::string unexpected;
  switch (peek()) {
    case JsonToken::End:
      return error_next(std::string(kEofValue));
    case JsonToken::Null:
      if (auto ok = parse_literal("null"); !ok) return ok.error();
      unexpected = "null";
      break;
    case JsonToken::True:
      if (auto ok = parse_literal("true"); !ok) return ok.error();
      unexpected = "boolean `true`";
      break;
    case JsonToken::False:
      if (auto ok = parse_literal("false"); !ok) return ok.error();
      unexpected = "boolean `false`";
      break;
    case JsonToken::Number: {
      auto number = parse_number();
      if (!number) return number.error();
      unexpected = describe_number(*number);
      break;
    }
    case JsonToken::String: {
      std::string text;
      if (auto ok = parse_string(Sink::Text, &text, nullptr); !ok) return ok.error();
      unexpected = "string " + debug_quoted(text);
      break;
    }
    case JsonToken::Array:
      unexpected = "sequence";
      break;
    case JsonToken::Object:
      unexpected = "map";
      break;
    case JsonToken::Other:
      return error_next(std::string(kExpectedValue));
  }
  return error_here(type_error_text(unexpected, expected));
}

JsonStatus JsonReader::skip_value() {
  // An explicit stack of open containers (true for an object) instead of
  // recursion, so that nesting depth costs one bit per level and no stack.
  skip_stack_.clear();
  const auto read_key = [&]() -> JsonStatus {
    skip_whitespace();
    if (pos_ >= text_.size()) return std::unexpected(error_next(std::string(kEofValue)));
    if (text_[pos_] == '}') return std::unexpected(error_next(std::string(kTrailingComma)));
    if (text_[pos_] != '"') return std::unexpected(error_next("key must be a string"));
    if (auto ok = parse_string(Sink::Discard, nullptr, nullptr); !ok) return ok;
    skip_whitespace();
    if (pos_ >= text_.size()) return std::unexpected(error_next(std::string(kEofObject)));
    if (text_[pos_] != ':') return std::unexpected(error_next("expected `:`"));
    ++pos_;
    return {};
  };
  while (true) {
    // A value is expected here.
    switch (peek()) {
      case JsonToken::End:
        return std::unexpected(error_next(std::string(kEofValue)));
      case JsonToken::Other:
        return std::unexpected(error_next(std::string(kExpectedValue)));
      case JsonToken::Null:
        if (auto ok = parse_literal("null"); !ok) return ok;
        break;
      case JsonToken::True:
        if (auto ok = parse_literal("true"); !ok) return ok;
        break;
      case JsonToken::False:
        if (auto ok = parse_literal("false"); !ok) return ok;
        break;
      case JsonToken::Number:
        if (auto ok = parse_number(); !ok) return std::unexpected(ok.error());
        break;
      case JsonToken::String:
        if (auto ok = parse_string(Sink::Discard, nullptr, nullptr); !ok) return ok;
        break;
      case JsonToken::Array:
        ++pos_;
        skip_whitespace();
        if (pos_ < text_.size() && text_[pos_] == ']') {
          ++pos_;
          break;
        }
        skip_stack_.push_back(false);
        continue;
      case JsonToken::Object:
        ++pos_;
        skip_whitespace();
        if (pos_ < text_.size() && text_[pos_] == '}') {
          ++pos_;
          break;
        }
        skip_stack_.push_back(true);
        if (auto ok = read_key(); !ok) return ok;
        continue;
    }
    // A value is complete: close finished containers, or go on to the next member.
    bool need_value = false;
    while (!skip_stack_.empty() && !need_value) {
      const bool object = skip_stack_.back();
      const char close = object ? '}' : ']';
      skip_whitespace();
      if (pos_ >= text_.size()) {
        return std::unexpected(error_next(std::string(object ? kEofObject : kEofList)));
      }
      if (text_[pos_] == close) {
        ++pos_;
        skip_stack_.pop_back();
      } else if (text_[pos_] == ',') {
        ++pos_;
        if (object) {
          if (auto ok = read_key(); !ok) return ok;
        } else {
          skip_whitespace();
          if (pos_ < text_.size() && text_[pos_] == ']') {
            return std::unexpected(error_next(std::string(kTrailingComma)));
          }
        }
        need_value = true;
      } else {
        return std::unexpected(error_next(object ? "expected `,` or `}`" : "expected `,` or `]`"));
      }
    }
    if (!need_value) return {};
  }
}

std::expected<std::string_view, JsonError> JsonReader::read_raw() {
  skip_whitespace();
  const std::size_t start = pos_;
  if (auto ok = skip_value(); !ok) return std::unexpected(ok.error());
  return text_.substr(start, pos_ - start);
}

JsonStatus JsonReader::finish() {
  skip_whitespace();
  if (pos_ < text_.size()) return std::unexpected(error_next(std::string(kTrailingCharacters)));
  return {};
}

}  // namespace zentra::base
