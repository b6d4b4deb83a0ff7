// The host's one HTTP(S) client, for every request the host makes in its own
// name: the account client, sign-in, registration and the updater. HTTP/1.1
// over TCP or TLS (tls_client.hpp); one deadline from the start of connecting
// to the last byte of the body, a shorter one for connecting; cancellation
// through asio's per-operation cancellation (a stop that wins a select drops
// the request and its connection); redirects are never followed (a 3xx is
// handed back as the answer); no header is sent that the caller did not give,
// beyond Host and Content-Length. Bodies are read whole with a size cap, or
// piece by piece by the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "http/http_error.hpp"
#include "runtime/asio.hpp"

namespace zentra::http {

using Duration = std::chrono::steady_clock::duration;

// A header as sent. The value may be a credential, so it is kept in
// self-wiping memory.
struct Header {
  std::string name;
  base::SecretString value;

  Header clone() const { return {name, value.clone()}; }
};

inline Header make_header(std::string name, std::string_view value) {
  return {std::move(name), base::SecretString(value)};
}

// Settings fixed when the client is built.
struct ClientSettings {
  // From the start of name resolution until the TLS handshake is done.
  std::optional<Duration> connect_timeout;
  // From the start of name resolution until the last body byte; a request
  // may set its own.
  std::optional<Duration> total_timeout;
  // Sent with every request, before the request's own headers.
  std::vector<Header> default_headers;
};

inline constexpr std::size_t kDefaultBodyLimit = 4 * 1024 * 1024;

// Build it as a named variable before `co_await client.send(std::move(r))`:
// g++ 12 destroys a braced temporary inside a co_await expression twice.
struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  // Nothing: no body. A POST without one still says "Content-Length: 0".
  // The client wipes its copy once it is on the wire.
  std::optional<std::string> body;
  // Replaces the client's total time-out for this request.
  std::optional<Duration> total_timeout;
  // The largest body `send` reads; a longer one is a Body error.
  std::size_t body_limit = kDefaultBodyLimit;
};

struct ResponseHeader {
  std::string name;
  std::string value;
};

// An answer read whole. The client wipes its own buffers; a body that holds
// a secret is the caller's to wipe (base::secure_wipe) once read.
struct Response {
  std::uint16_t status = 0;
  std::string url;
  std::vector<ResponseHeader> headers;
  std::string body;

  bool is_success() const { return status >= 200 && status <= 299; }
  // The first value of a header (names compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  // A Status error for 400 to 599, nothing otherwise.
  std::expected<void, HttpError> error_for_status() const;
};

namespace detail {
struct OpenResponse;
}

// An answer whose head has arrived and whose body is read by the caller. It
// owns the connection; the request's deadline still runs.
class ResponseStream {
 public:
  explicit ResponseStream(std::unique_ptr<detail::OpenResponse> state);
  ResponseStream(ResponseStream&&) noexcept;
  ResponseStream& operator=(ResponseStream&&) noexcept;
  ~ResponseStream();

  std::uint16_t status() const;
  const std::string& url() const;
  const std::vector<ResponseHeader>& headers() const;
  std::optional<std::string> header(std::string_view name) const;
  std::expected<void, HttpError> error_for_status() const;

  // The next piece of the body, never empty; nothing once the body is done.
  asio::awaitable<std::expected<std::optional<base::Bytes>, HttpError>> next_chunk();
  // The rest of the body; more than `limit` bytes is a Body error. Every
  // intermediate copy is wiped; the result is the caller's.
  asio::awaitable<std::expected<std::string, HttpError>> read_to_end(std::size_t limit);

 private:
  std::unique_ptr<detail::OpenResponse> state_;
};

// Cheap to copy; copies share the settings and the TLS context.
class HttpClient {
 public:
  // Fails with a Builder error when a default header is not a valid header
  // or the TLS context cannot be made.
  static std::expected<HttpClient, HttpError> build(ClientSettings settings);

  // Sends the request and reads the answer's head.
  asio::awaitable<std::expected<ResponseStream, HttpError>> open(Request request) const;
  // Sends the request and reads the whole answer (up to `body_limit`).
  asio::awaitable<std::expected<Response, HttpError>> send(Request request) const;

  struct Shared;

 private:
  explicit HttpClient(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<const Shared> shared_;
};

// Whether `value` may stand in a header: tab or bytes 0x20-0xFF except 0x7F.
bool is_valid_header_value(std::string_view value);
// Whether `name` is a non-empty HTTP token.
bool is_valid_header_name(std::string_view name);

}  // namespace zentra::http
