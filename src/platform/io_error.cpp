#include "platform/io_error.hpp"

#include <cerrno>

namespace zentra::platform {

IoError IoError::from_os(int code) {
  const IoErrorKind kind = code == ENOENT ? IoErrorKind::NotFound : IoErrorKind::Other;
  return IoError(kind, code,
                 std::system_category().message(code) + " (os error " + std::to_string(code) + ")");
}

IoError IoError::from_error_code(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return from_os(code.value());
  }
  return IoError(IoErrorKind::Other, 0, code.message());
}

}  // namespace zentra::platform
