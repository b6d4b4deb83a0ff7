#include <unistd.h>

#include "platform/unique_fd.hpp"

namespace zentra::platform {

void UniqueFd::reset(int fd) {
  const int old = std::exchange(fd_, fd);
  if (old >= 0) ::close(old);
}

int UniqueFd::close() {
  const int old = release();
  return old >= 0 ? ::close(old) : 0;
}

}  // namespace zentra::platform
