// Local stream sockets for the capture-agent link. The listener lives in a
// folder only its user can write to, its socket file is 0600 and every accepted peer can
// be asked for its credentials. The agent pipe server listens with it; the
// fake capture agent and the tests connect with `connect_local`.
#pragma once

#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "runtime/asio.hpp"

namespace zentra::platform {

using LocalStream = asio::local::stream_protocol::socket;

// An operation on a local socket failed; the text names the operation, the
// path and the operating system's description of the cause.
class LocalSocketError {
 public:
  explicit LocalSocketError(std::string text) : text_(std::move(text)) {}
  const std::string& message() const { return text_; }

 private:
  std::string text_;
};

// The name of the agent socket, and where it lives: in a private folder of
// its own inside `$XDG_RUNTIME_DIR` when that is set and is a folder of the
// user's that nobody else may write to, else inside `fallback_dir` (the
// host's data directory); the folder around it is never the host's to
// change. A runtime folder where others may create entries (/tmp-like, 1777)
// is never used: another user could make or remove the socket's folder there
// between the host's start and the agent's. A folder of that name in a
// private runtime folder that the listener would not accept (another user's,
// open to others, a link) is passed over alike. The host and the agent both
// choose this way and so find the same place.
inline constexpr const char* kAgentSocketName = "zentra-agent-dev";
inline constexpr const char* kAgentSocketFolder = "zentra-host";
struct AgentSocketPlace {
  std::filesystem::path path;
  // Why the runtime folder's was passed over; empty when it was not.
  std::string passed_over;
};
AgentSocketPlace agent_socket_place(const std::filesystem::path& fallback_dir);
std::filesystem::path agent_socket_path(const std::filesystem::path& fallback_dir);

struct PeerCredentials {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int32_t pid = 0;
};

// The user the process runs as (its effective uid).
std::uint32_t effective_uid();

// Who is on the other end of a connected stream, as the kernel recorded it
// when the peer connected.
std::expected<PeerCredentials, LocalSocketError> peer_credentials(LocalStream& stream);

class LocalListener {
 public:
  // Listens on `path`. The folder is created 0700 (with any missing parent)
  // when missing; an existing one keeps its mode and is refused when it
  // belongs to another user or others may write to it. A socket
  // file left behind by a dead listener is replaced; a path on which some
  // process still listens, or that is not a socket, is refused untouched.
  static std::expected<LocalListener, LocalSocketError> bind(const asio::any_io_executor& executor,
                                                             const std::filesystem::path& path);

  LocalListener(LocalListener&&) noexcept = default;
  LocalListener& operator=(LocalListener&& other) noexcept;
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;
  // Removes the socket file if it is still the one this listener made.
  ~LocalListener();

  // The next client. Safe to abandon (cancel) at any point; the listener may
  // be destroyed while an abandoned accept is still unwinding.
  asio::awaitable<std::expected<LocalStream, LocalSocketError>> accept();

  const std::filesystem::path& path() const;

 private:
  struct State;
  explicit LocalListener(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static asio::awaitable<std::expected<LocalStream, LocalSocketError>> accept_on(
      std::shared_ptr<State> state);
  void remove_socket_file();

  std::shared_ptr<State> state_;
};

// Connects to a listener at `path`; the stream is close-on-exec.
asio::awaitable<std::expected<LocalStream, LocalSocketError>> connect_local(
    asio::any_io_executor executor, std::filesystem::path path);

}  // namespace zentra::platform
