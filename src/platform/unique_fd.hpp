// One owned file descriptor: closed when dropped, handed on by move or given
// up with release(). The platform layer's files, sockets, lock file, pidfds
// and child-process pipes hold their descriptors in it.
#pragma once

#include <utility>

namespace zentra::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1);
  // Closes now and reports close()'s result (0, or -1 with errno set), for
  // callers that must know a write reached the file.
  int close();

 private:
  int fd_ = -1;
};

}  // namespace zentra::platform
