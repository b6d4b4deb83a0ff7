// A file-system or operating-system failure as the host reports it: a kind
// that callers may branch on (only "not found" matters to them) and a display
// text, the operating system's description with its error number, or a fixed
// text for data that is not what it should be. Used by the file helpers, the
// data-protection layer and the host-state store.
#pragma once

#include <string>
#include <system_error>

namespace zentra::platform {

enum class IoErrorKind { NotFound, InvalidData, Other };

class IoError {
 public:
  // From an errno value (or another code of the system category).
  static IoError from_os(int code);
  static IoError from_error_code(const std::error_code& code);
  static IoError invalid_data(std::string text) {
    return IoError(IoErrorKind::InvalidData, 0, std::move(text));
  }
  static IoError other(std::string text) { return IoError(IoErrorKind::Other, 0, std::move(text)); }

  IoErrorKind kind() const { return kind_; }
  // The operating system's code, 0 when the error did not come from it.
  int os_code() const { return os_code_; }
  const std::string& message() const { return text_; }
  bool operator==(const IoError&) const = default;

 private:
  IoError(IoErrorKind kind, int os_code, std::string text)
      : kind_(kind), os_code_(os_code), text_(std::move(text)) {}

  IoErrorKind kind_;
  int os_code_;
  std::string text_;
};

}  // namespace zentra::platform
