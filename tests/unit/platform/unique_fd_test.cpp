#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace zentra::platform {
namespace {

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFdTest, ClosesOnceWhateverPathTheDescriptorTakes) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int read_end = fds[0];
  const int write_end = fds[1];
  {
    UniqueFd a(read_end);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), read_end);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(is_open(read_end));
  }
  EXPECT_FALSE(is_open(read_end));

  UniqueFd w(write_end);
  EXPECT_EQ(w.release(), write_end);
  EXPECT_FALSE(w.valid());
  EXPECT_TRUE(is_open(write_end));  // released: the caller owns it now
  UniqueFd again(write_end);
  EXPECT_EQ(again.close(), 0);
  EXPECT_FALSE(is_open(write_end));
  EXPECT_EQ(again.close(), 0);  // nothing left to close
}

}  // namespace
}  // namespace zentra::platform
