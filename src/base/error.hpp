// The error convention of the host: operations return std::expected<T, E>,
// where each component has its own error type E. An error type is a value
// with a `message()` giving its display text; the texts are written once, in
// the component that owns the error.
#pragma once

#include <concepts>
#include <expected>
#include <ostream>
#include <string>

namespace zentra::base {

template <class E>
concept DisplayError = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
};

template <class T, DisplayError E>
using Result = std::expected<T, E>;

// An error that is nothing but its text, for places where no caller tells
// kinds apart.
class TextError {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  const std::string& message() const { return text_; }
  bool operator==(const TextError&) const = default;

 private:
  std::string text_;
};

template <DisplayError E>
std::ostream& operator<<(std::ostream& os, const E& e) {
  return os << e.message();
}

}  // namespace zentra::base
