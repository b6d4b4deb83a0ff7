// The signalling WebSocket: one connection over TCP ("ws") or TLS ("wss",
// checked like every HTTPS request: system roots, SNI, host name), opened with
// the plain upgrade request and no further headers. Text messages in and out;
// a Ping is answered with its own payload while a read is pending; Binary and
// Pong frames are passed over. The only Close frame it ever sends is close()'s:
// a server's Close frame or data Beast cannot read ends the connection
// without one. Used by the signalling client, which drives one
// socket per connection attempt from a single strand.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "http/tls_client.hpp"
#include "http/url.hpp"
#include "runtime/asio.hpp"

namespace zentra::cloud {

// The largest incoming message; a longer one fails the read.
inline constexpr std::size_t kSignalMessageLimit = 1024 * 1024;

namespace signal_event {
struct Text {
  std::string payload;
};
// A Close frame from the server, or the end of the stream.
struct Closed {};
struct Failed {
  std::string reason;
};
}  // namespace signal_event

using SignalEvent = std::variant<signal_event::Text, signal_event::Closed, signal_event::Failed>;

class SignalSocket {
 public:
  virtual ~SignalSocket() = default;

  // Resolves, connects, runs the TLS handshake for "wss" and the upgrade. The
  // error is the text that the client logs as the reason.
  virtual asio::awaitable<std::expected<void, std::string>> connect() = 0;
  // The next Text message, or how the connection ended. At most one read at a
  // time.
  virtual asio::awaitable<SignalEvent> read() = 0;
  virtual asio::awaitable<std::expected<void, std::string>> send_text(std::string text) = 0;
  // Sends one Close frame without status code or reason and waits for the
  // server's answer (a pending read then ends). Unbounded: the caller bounds it.
  virtual asio::awaitable<void> close() = 0;
  // Drops the connection at once; every pending operation ends with an error.
  virtual void abort() = 0;
};

// A socket for `url` (ws or wss) on `executor`, not yet connected; `tls` is
// used for wss. Every operation must run on that executor (a strand).
std::shared_ptr<SignalSocket> make_signal_socket(const asio::any_io_executor& executor,
                                                 http::UrlParts url, http::SharedTlsContext tls);

}  // namespace zentra::cloud
