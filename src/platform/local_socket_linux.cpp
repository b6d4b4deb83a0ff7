#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>

#include "platform/local_socket.hpp"
#include "platform/private_folder.hpp"
#include "platform/unique_fd.hpp"

namespace zentra::platform {
namespace {

namespace fs = std::filesystem;
using Protocol = asio::local::stream_protocol;

constexpr mode_t kSocketMode = 0600;
constexpr mode_t kPermissionBits = 07777;
constexpr mode_t kOthersWriteBits = S_IWGRP | S_IWOTH;
constexpr int kListenBacklog = 8;

std::string os_text(int error) {
  return std::generic_category().message(error);
}

LocalSocketError os_error(const std::string& operation, const fs::path& path, int error) {
  return LocalSocketError(operation + " " + path.string() + ": " + os_text(error));
}

std::string octal_mode(mode_t mode) {
  std::ostringstream text;
  text << '0' << std::oct << (mode & kPermissionBits);
  return text.str();
}

std::expected<sockaddr_un, LocalSocketError> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // One byte stays free for the terminating zero.
  if (text.empty() || text.size() >= sizeof(address.sun_path)) {
    return std::unexpected(LocalSocketError("socket path " + text + ": " + os_text(ENAMETOOLONG)));
  }
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

// A close-on-exec, non-blocking AF_UNIX stream socket.
UniqueFd stream_socket() {
  return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

// A folder of ours that nobody else can write to, so that nobody else can
// add, remove or replace what is in it. `what` names the folder in the error;
// `follow_link` says whether a link to such a folder will do (a folder that
// cannot be looked at then fails under that name too, not as "stat").
std::expected<void, LocalSocketError> check_private_folder(const fs::path& folder,
                                                           const std::string& what,
                                                           bool follow_link) {
  struct stat info{};
  const int found = follow_link ? ::stat(folder.c_str(), &info) : ::lstat(folder.c_str(), &info);
  if (found != 0) return std::unexpected(os_error(follow_link ? what : "stat", folder, errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(os_error(what, folder, ENOTDIR));
  if (info.st_uid != ::geteuid()) {
    return std::unexpected(
        LocalSocketError(what + " " + folder.string() + ": belongs to another user"));
  }
  if ((info.st_mode & kOthersWriteBits) != 0) {
    return std::unexpected(LocalSocketError(what + " " + folder.string() +
                                            ": other users may write to it (mode " +
                                            octal_mode(info.st_mode) + ")"));
  }
  return {};
}

// A socket's folder must be a folder of ours (not a link) that nobody else
// can write to, or another user could put their own socket where the agent
// looks for the host's.
std::expected<void, LocalSocketError> check_socket_folder(const fs::path& folder) {
  return check_private_folder(folder, "socket folder", false);
}

// The runtime folder is used only when it is ours and nobody else may create
// entries in it (sticky or not). Otherwise another user could make or remove
// `zentra-host` there between the host's start and an agent's, so that the
// two would choose different places; the data folder is then the one place.
std::expected<void, LocalSocketError> check_runtime_folder(const fs::path& folder) {
  return check_private_folder(folder, "runtime folder", true);
}

// The socket's folder: created owner-only when missing. An existing one is
// never changed (it may be a shared folder that is not ours), only checked.
std::expected<void, LocalSocketError> ensure_private_folder(const fs::path& folder) {
  if (auto created = create_private_folders(folder); !created) {
    return std::unexpected(LocalSocketError(created.error().message()));
  }
  return check_socket_folder(folder);
}

// A socket file left at `path`: removed when nobody listens on it any more,
// refused when a process still accepts there.
std::expected<void, LocalSocketError> clear_stale_socket(const fs::path& path,
                                                         const sockaddr_un& address) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(os_error("stat", path, errno));
  }
  if (!S_ISSOCK(info.st_mode)) {
    return std::unexpected(
        LocalSocketError("socket path " + path.string() + ": exists and is not a socket"));
  }
  UniqueFd probe = stream_socket();
  if (probe.get() < 0) return std::unexpected(os_error("socket for", path, errno));
  // Non-blocking, so that a listener with a full backlog reports "busy"
  // instead of holding this call up; busy still means alive.
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ||
      errno == EAGAIN || errno == EINPROGRESS) {
    return std::unexpected(
        LocalSocketError("socket path " + path.string() + ": another process is listening there"));
  }
  if (errno != ECONNREFUSED && errno != ENOENT) {
    return std::unexpected(os_error("probe", path, errno));
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(os_error("remove stale socket", path, errno));
  }
  return {};
}

}  // namespace

struct LocalListener::State {
  explicit State(const asio::any_io_executor& executor) : acceptor(executor) {}
  Protocol::acceptor acceptor;
  fs::path path;
  dev_t device = 0;
  ino_t inode = 0;
};

AgentSocketPlace agent_socket_place(const fs::path& fallback_dir) {
  const fs::path fallback = fallback_dir / kAgentSocketFolder / kAgentSocketName;
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir == nullptr || *runtime_dir == '\0') return {.path = fallback};
  if (auto usable = check_runtime_folder(runtime_dir); !usable)
    return {.path = fallback, .passed_over = usable.error().message()};
  const fs::path folder = fs::path(runtime_dir) / kAgentSocketFolder;
  struct stat info{};
  if (::lstat(folder.c_str(), &info) != 0 && errno == ENOENT)
    return {.path = folder / kAgentSocketName};
  if (auto usable = check_socket_folder(folder); !usable)
    return {.path = fallback, .passed_over = usable.error().message()};
  return {.path = folder / kAgentSocketName};
}

fs::path agent_socket_path(const fs::path& fallback_dir) {
  return agent_socket_place(fallback_dir).path;
}

std::uint32_t effective_uid() {
  return ::geteuid();
}

std::expected<PeerCredentials, LocalSocketError> peer_credentials(LocalStream& stream) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(stream.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return std::unexpected(LocalSocketError("peer credentials: " + os_text(errno)));
  }
  return PeerCredentials{credentials.uid, credentials.gid, credentials.pid};
}

std::expected<LocalListener, LocalSocketError> LocalListener::bind(
    const asio::any_io_executor& executor, const fs::path& path) {
  auto address = socket_address(path);
  if (!address) return std::unexpected(address.error());
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (auto ready = ensure_private_folder(folder); !ready) return std::unexpected(ready.error());
  if (auto cleared = clear_stale_socket(path, *address); !cleared) {
    return std::unexpected(cleared.error());
  }

  UniqueFd fd = stream_socket();
  if (fd.get() < 0) return std::unexpected(os_error("socket for", path, errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
    return std::unexpected(os_error("bind", path, errno));
  }
  // The folder is private, so nobody else can reach the file before it is
  // narrowed to the owner.
  auto state = std::make_shared<State>(executor);
  state->path = path;
  struct stat info{};
  if (::chmod(path.c_str(), kSocketMode) != 0 || ::lstat(path.c_str(), &info) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return std::unexpected(os_error("chmod", path, error));
  }
  state->device = info.st_dev;
  state->inode = info.st_ino;
  LocalListener listener(state);
  if (::listen(fd.get(), kListenBacklog) != 0) {
    return std::unexpected(os_error("listen on", path, errno));
  }
  error_code ec;
  state->acceptor.assign(Protocol(), fd.get(), ec);
  if (ec)
    return std::unexpected(LocalSocketError("listen on " + path.string() + ": " + ec.message()));
  fd.release();
  return listener;
}

LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
  if (this != &other) {
    remove_socket_file();
    state_ = std::move(other.state_);
  }
  return *this;
}

LocalListener::~LocalListener() {
  remove_socket_file();
}

void LocalListener::remove_socket_file() {
  if (!state_) return;
  // Only our own file: a later listener may already have replaced it.
  struct stat info{};
  if (::lstat(state_->path.c_str(), &info) == 0 && info.st_dev == state_->device &&
      info.st_ino == state_->inode) {
    ::unlink(state_->path.c_str());
  }
}

const fs::path& LocalListener::path() const {
  return state_->path;
}

asio::awaitable<std::expected<LocalStream, LocalSocketError>> LocalListener::accept_on(
    std::shared_ptr<State> state) {
  for (;;) {
    error_code ec;
    co_await state->acceptor.async_wait(Protocol::acceptor::wait_read,
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_return std::unexpected(
          LocalSocketError("accept on " + state->path.string() + ": " + ec.message()));
    }
    const int fd =
        ::accept4(state->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int error = errno;
      // The client gave up between the wake-up and the accept: wait again.
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) {
        continue;
      }
      co_return std::unexpected(os_error("accept on", state->path, error));
    }
    LocalStream stream(state->acceptor.get_executor());
    stream.assign(Protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      co_return std::unexpected(
          LocalSocketError("accept on " + state->path.string() + ": " + ec.message()));
    }
    co_return std::move(stream);
  }
}

asio::awaitable<std::expected<LocalStream, LocalSocketError>> LocalListener::accept() {
  return accept_on(state_);
}

asio::awaitable<std::expected<LocalStream, LocalSocketError>> connect_local(
    asio::any_io_executor executor, fs::path path) {
  auto address = socket_address(path);
  if (!address) co_return std::unexpected(address.error());
  UniqueFd fd = stream_socket();
  if (fd.get() < 0) co_return std::unexpected(os_error("socket for", path, errno));
  LocalStream stream(executor);
  error_code ec;
  stream.assign(Protocol(), fd.get(), ec);
  if (ec)
    co_return std::unexpected(LocalSocketError("connect " + path.string() + ": " + ec.message()));
  fd.release();
  co_await stream.async_connect(Protocol::endpoint(path.native()),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    co_return std::unexpected(LocalSocketError("connect " + path.string() + ": " + ec.message()));
  co_return std::move(stream);
}

}  // namespace zentra::platform
