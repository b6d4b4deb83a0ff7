// A loopback TCP client run as another user: a forked child that drops to the
// given uid and gid (no supplementary groups) before it connects, sends a
// request and passes back everything it receives until the server closes.
// Needs root to switch users; the tests that use it skip elsewhere.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zentra::testing {

// A uid and gid no account on a test machine has.
inline constexpr std::uint32_t kOtherUid = 54321;

inline bool can_switch_users() {
  return ::geteuid() == 0;
}

class OtherUserClient {
 public:
  // Connects to 127.0.0.1:`port` as `uid` and sends `request` (which
  // must outlive the start: the child reads it after the fork).
  OtherUserClient(std::uint16_t port, std::string_view request, std::uint32_t uid = kOtherUid) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      run_child(fds[1], port, request, uid);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~OtherUserClient() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  OtherUserClient(const OtherUserClient&) = delete;
  OtherUserClient& operator=(const OtherUserClient&) = delete;

  // What the child received before the server closed (the child's failure
  // is reported as "child: {step} failed"); waits at most `limit`.
  std::string received(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return text + "[timed out]";
      pollfd ready{.fd = out_, .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(out_, buffer, sizeof(buffer));
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return text;
  }

 private:
  // Only system calls from here on: the parent has other threads.
  [[noreturn]] static void fail(int out, const char* step) {
    constexpr std::string_view kPrefix = "child: ";
    constexpr std::string_view kSuffix = " failed";
    (void)!::write(out, kPrefix.data(), kPrefix.size());
    (void)!::write(out, step, __builtin_strlen(step));
    (void)!::write(out, kSuffix.data(), kSuffix.size());
    ::_exit(1);
  }
  [[noreturn]] static void run_child(int out, std::uint16_t port, std::string_view request,
                                     std::uint32_t uid) {
    if (::setgroups(0, nullptr) != 0) fail(out, "setgroups");
    if (::setresgid(uid, uid, uid) != 0) fail(out, "setresgid");
    if (::setresuid(uid, uid, uid) != 0) fail(out, "setresuid");
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) fail(out, "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
      fail(out, "connect");
    if (::write(socket, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      fail(out, "write");
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(socket, buffer, sizeof(buffer));
      if (n <= 0) break;
      if (::write(out, buffer, static_cast<std::size_t>(n)) != n) fail(out, "pass back");
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace zentra::testing
