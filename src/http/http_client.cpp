/*
 * An HTTP/1.1 client over plain TCP or TLS that returns either a streamed response or a fully read
 * one. open resolves, connects, handshakes, writes the serialized request and reads only the head.
 * It then returns a ResponseStream that owns the connection, parser and buffers, and next_chunk
 * and read_to_end pull the body through a fixed chunk. send is open followed by read_to_end.
 * Request bytes, the read buffer and body copies are wiped when released, and cancellation is
 * checked between steps because some steps cannot be interrupted.
 */
#include "http/http_client.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <limits>

#include "base/ascii.hpp"
#include "http/tls_client.hpp"
#include "http/url.hpp"
#include "runtime/await_result.hpp"
#include "runtime/race.hpp"

namespace zentra::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// A response head longer than 64 KiB makes the head read fail.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Each next_chunk call returns at most this many bytes, 16 KiB.
constexpr std::size_t kChunkSize = 16 * 1024;
constexpr std::string_view kCancelledText = "request cancelled";
constexpr std::string_view kTimeoutText = "operation timed out";

// Both the stream's expiry and the socket's own timed_out count as timeouts, so callers see one
// flag for either.
bool is_timeout(const error_code& ec) {
  return ec == beast::error::timeout || ec == asio::error::timed_out;
}

std::string failure_text(const error_code& ec) {
  if (is_timeout(ec)) return std::string(kTimeoutText);
  if (ec == asio::error::operation_aborted) return std::string(kCancelledText);
  return ec.message();
}

// Appends without leaving an unwiped copy behind when the text must grow.
void append_wiping(std::string& text, std::string_view more) {
  // Growing through std::string would free the old buffer unwiped. Instead, a larger buffer is
  // filled and the old contents are wiped before the swap hands the old buffer to grown's
  // destructor. Example: capacity 15, size 10, adding 20 bytes reserves max(30, 30) = 30.
  if (text.size() + more.size() > text.capacity()) {
    std::string grown;
    grown.reserve(std::max(text.capacity() * 2, text.size() + more.size()));
    grown.append(text);
    base::secure_wipe(text.data(), text.size());
    text.swap(grown);
  }
  // The text now fits in its capacity, so this append does not reallocate.
  text.append(more);
}

std::optional<std::string> find_header(const std::vector<ResponseHeader>& headers,
                                       std::string_view name) {
  // A linear, ASCII case-insensitive scan where the first match wins; a repeated header's later
  // values are never returned.
  for (const ResponseHeader& h : headers) {
    if (base::equal_ignoring_ascii_case(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::expected<void, HttpError> status_check(std::uint16_t status, const std::string& url) {
  constexpr std::uint16_t kFirstError = 400;
  constexpr std::uint16_t kLastError = 599;
  // Only 4xx and 5xx are errors; 1xx, 2xx and 3xx statuses pass as success.
  if (status >= kFirstError && status <= kLastError) {
    return std::unexpected(HttpError::status(url, status));
  }
  return {};
}

// The point in time a duration from now ends, if there is a duration.
std::optional<std::chrono::steady_clock::time_point> deadline_after(
    std::optional<Duration> duration) {
  if (!duration) return std::nullopt;
  return std::chrono::steady_clock::now() + *duration;
}

std::optional<std::chrono::steady_clock::time_point> earlier(
    std::optional<std::chrono::steady_clock::time_point> a,
    std::optional<std::chrono::steady_clock::time_point> b) {
  // An absent deadline means none, so the other one wins; with both, the sooner one wins. Example:
  // a total of 30 s and a connect timeout of 10 s give a connect deadline 10 s from now.
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

void set_expiry(beast::tcp_stream& stream,
                std::optional<std::chrono::steady_clock::time_point> deadline) {
  // With no deadline the expiry is cleared, so an earlier connect deadline does not linger into
  // the write and reads.
  if (deadline) {
    stream.expires_at(*deadline);
  } else {
    stream.expires_never();
  }
}

}  // namespace

bool is_valid_header_value(std::string_view value) {
  // Allows tab and bytes from 0x20 up, except DEL. CR and LF fall below 0x20, so a value cannot
  // end its header line early. Bytes 0x80 and above pass.
  return std::ranges::all_of(value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

bool is_valid_header_name(std::string_view name) {
  constexpr std::string_view kTokenSymbols = "!#$%&'*+-.^_`|~";
  // A token: non-empty, made of letters, digits and the listed symbols. The cast to unsigned char
  // is needed because isalnum is undefined for negative char values.
  return !name.empty() && std::ranges::all_of(name, [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           kTokenSymbols.find(c) != std::string_view::npos;
  });
}

// Held through a shared pointer by the client: the settings checked at build time and one TLS
// context.
struct HttpClient::Shared {
  ClientSettings settings;
  SharedTlsContext tls;
};

namespace detail {

// Memory that is wiped before it is given back: answers may carry tokens and
// credentials, and the read buffer sees every byte of them.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    // n counts elements, so the wipe covers n * sizeof(T) bytes before the memory goes back.
    base::secure_wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  // Stateless, so any two compare equal and memory from one may be freed by another.
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
};

// One connection, plain or TLS, with the request's deadline.
struct Connection {
  // open sets exactly one of plain and tls; lowest() and with() choose by whether tls is set.
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<TlsStream> tls;

  // The TCP layer under TLS, or the plain stream: where connect and expiry apply in both cases.
  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  // Runs `op(stream)` on whichever stream this connection is.
  template <class Op>
  auto with(Op&& op) {
    return tls ? op(*tls) : op(*plain);
  }
};

// Everything a response needs after its head. ResponseStream holds it through a unique_ptr, so
// moving the stream never moves the parser, buffer or chunk that reads point into.
struct OpenResponse {
  Connection connection;
  std::string url;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Holds bytes read beyond what the parser has consumed; its memory is wiped when it reallocates
  // or is destroyed.
  beast::basic_flat_buffer<WipingAllocator<char>> buffer;
  // A buffer_body parser writes body bytes into whatever span next_chunk points it at, here chunk.
  bhttp::response_parser<bhttp::buffer_body> parser;
  std::uint16_t status = 0;
  std::vector<ResponseHeader> headers;
  std::array<char, kChunkSize> chunk{};

  OpenResponse() = default;
  // Copying is deleted because the parser's body pointer aims into this object's own chunk.
  OpenResponse(const OpenResponse&) = delete;
  OpenResponse& operator=(const OpenResponse&) = delete;
  // chunk is plain storage with no wiping allocator, so it is wiped here.
  ~OpenResponse() { base::secure_wipe(chunk.data(), chunk.size()); }
};

}  // namespace detail

std::optional<std::string> Response::header(std::string_view name) const {
  return find_header(headers, name);
}

std::expected<void, HttpError> Response::error_for_status() const {
  return status_check(status, url);
}

ResponseStream::ResponseStream(std::unique_ptr<detail::OpenResponse> state)
    : state_(std::move(state)) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;
ResponseStream::~ResponseStream() = default;

std::uint16_t ResponseStream::status() const {
  // These accessors dereference state_, so a moved-from stream must not be used.
  return state_->status;
}
const std::string& ResponseStream::url() const {
  return state_->url;
}
const std::vector<ResponseHeader>& ResponseStream::headers() const {
  return state_->headers;
}
std::optional<std::string> ResponseStream::header(std::string_view name) const {
  return find_header(state_->headers, name);
}
std::expected<void, HttpError> ResponseStream::error_for_status() const {
  return status_check(state_->status, state_->url);
}

asio::awaitable<std::expected<std::optional<base::Bytes>, HttpError>> ResponseStream::next_chunk() {
  // Cancellation then comes back as an error code in the results, not as an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  detail::OpenResponse& s = *state_;
  // Loops because a read can finish with no body bytes, for example on chunked-encoding framing
  // alone. A done parser ends the body with nullopt, and so does every later call.
  while (!s.parser.is_done()) {
    // Points the parser at the whole chunk each round; the read lowers size by what it wrote.
    s.parser.get().body().data = s.chunk.data();
    s.parser.get().body().size = s.chunk.size();
    auto [ec, n] = co_await s.connection.with([&](auto& stream) {
      return bhttp::async_read(stream, s.buffer, s.parser, asio::as_tuple(asio::use_awaitable));
    });
    // need_buffer means the chunk filled up, which is the normal way a read stops here.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return std::unexpected(HttpError::body(s.url, failure_text(ec), is_timeout(ec)));
    // Bytes written this round: the chunk size minus what is left. Example: 16384 - 4000 = 12384
    // bytes arrived.
    const std::size_t got = s.chunk.size() - s.parser.get().body().size;
    if (got > 0) {
      const auto* begin = reinterpret_cast<const std::uint8_t*>(s.chunk.data());
      // The caller gets its own copy; chunk is overwritten on the next call.
      co_return base::Bytes(begin, begin + got);
    }
  }
  co_return std::nullopt;
}

asio::awaitable<std::expected<std::string, HttpError>> ResponseStream::read_to_end(
    std::size_t limit) {
  std::string body;
  for (;;) {
    auto piece = co_await next_chunk();
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (!*piece) co_return body;
    // Checked before appending, so a body of exactly limit bytes is accepted and one byte more
    // fails.
    if (body.size() + (*piece)->size() > limit) {
      co_return std::unexpected(
          HttpError::body(state_->url, "body is larger than " + std::to_string(limit) + " bytes"));
    }
    append_wiping(body, base::as_chars(**piece));
    // The piece is wiped once its bytes are in body, so only body holds them.
    base::secure_wipe((*piece)->data(), (*piece)->size());
  }
}

// The default headers are validated once here; serialize_request checks them again per request,
// together with the request's own headers.
std::expected<HttpClient, HttpError> HttpClient::build(ClientSettings settings) {
  for (const Header& h : settings.default_headers) {
    if (!is_valid_header_name(h.name)) {
      return std::unexpected(HttpError::builder({}, "invalid header name"));
    }
    if (!is_valid_header_value(h.value.view())) {
      return std::unexpected(HttpError::builder({}, "failed to parse header value"));
    }
  }
  auto tls = make_tls_client_context();
  if (!tls) return std::unexpected(HttpError::builder({}, tls.error()));
  // Settings and TLS context go into one shared block that copies of the client share.
  auto shared = std::make_shared<Shared>();
  shared->settings = std::move(settings);
  shared->tls = std::move(*tls);
  return HttpClient(std::move(shared));
}

namespace {

// The request's head and body as they go on the wire, in self-wiping memory
// because the head may carry a credential.
std::expected<base::SecretBytes, std::string> serialize_request(const Request& request,
                                                                const UrlParts& url,
                                                                const ClientSettings& settings) {
  // The method must also be a token, which keeps spaces and line breaks out of the request line.
  if (!is_valid_header_name(request.method)) return std::unexpected("invalid method");
  base::SecretBytes out;
  auto text = [&](std::string_view t) { out.append(base::as_bytes(t)); };
  auto header = [&](std::string_view name, std::string_view value) {
    text(name);
    text(": ");
    text(value);
    text("\r\n");
  };
  text(request.method);
  text(" ");
  text(url.target);
  text(" HTTP/1.1\r\n");
  header("Host", url.host_header);
  // Default headers are written before the request's own, and each is checked as it is written.
  for (const auto* list : {&settings.default_headers, &request.headers}) {
    for (const Header& h : *list) {
      if (!is_valid_header_name(h.name)) return std::unexpected("invalid header name");
      if (!is_valid_header_value(h.value.view())) {
        return std::unexpected("failed to parse header value");
      }
      header(h.name, h.value.view());
    }
  }
  // A POST or PUT states its length even when empty, as servers expect.
  const bool states_length = request.body || request.method == "POST" || request.method == "PUT" ||
                             request.method == "PATCH";
  // Any request carrying a body also states its length: a GET with an empty body sends
  // Content-Length: 0.
  if (states_length) {
    header("Content-Length", std::to_string(request.body ? request.body->size() : 0));
  }
  // The blank line ends the head; the body follows as raw bytes, without chunked encoding.
  text("\r\n");
  if (request.body) text(*request.body);
  return out;
}

// Whether the task awaiting the request has been cancelled. Checked between
// the steps of a request: a cancellation that comes while no operation that
// can be cancelled is pending (a name lookup, the moment between two steps)
// reaches no operation, and the request would go on to its deadline, or
// forever without one.
asio::awaitable<bool> cancelled() {
  // Any cancellation type other than none on the awaiting coroutine counts.
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

using Resolved = std::expected<asio::ip::tcp::resolver::results_type, error_code>;
// The connect deadline's timer ended first (however it ended).
struct DeadlinePassed {
  // The timer's result is not inspected: however the wait ended, the lookup lost the race.
  std::expected<void, error_code> wait;
};

asio::awaitable<Resolved> resolve(const UrlParts& url,
                                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  const std::string port = std::to_string(url.port);
  // Without a deadline the lookup runs alone and ends only by finishing or by a cancellation that
  // reaches it.
  if (!deadline) {
    auto [ec, results] =
        co_await resolver.async_resolve(url.host, port, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec);
    co_return results;
  }
  asio::steady_timer timer(executor, *deadline);
  // Races the lookup against the timer; naming the timer's branch lets the result variant tell the
  // two outcomes apart by type.
  auto outcome = co_await runtime::race(
      resolver.async_resolve(url.host, port, runtime::as_expected),
      runtime::named<DeadlinePassed>(timer.async_wait(runtime::as_expected)));
  // Only a fault in the lookup or the timer leaves no outcome; the request
  // then ends as cancelled.
  if (!outcome) co_return std::unexpected(error_code(asio::error::operation_aborted));
  // A lookup result, success or failure, is returned as it is. Otherwise the timer came first and
  // the lookup counts as timed out.
  if (auto* resolved = std::get_if<Resolved>(&*outcome)) co_return std::move(*resolved);
  co_return std::unexpected(error_code(beast::error::timeout));
}

}  // namespace

asio::awaitable<std::expected<ResponseStream, HttpError>> HttpClient::open(Request request) const {
  co_await asio::this_coro::throw_if_cancelled(false);
  const ClientSettings& settings = shared_->settings;
  const std::string& url_text = request.url;

  // A URL that does not split is reported as a builder error before any network work.
  auto url = split_url(url_text);
  if (!url) co_return std::unexpected(HttpError::builder(url_text, url.error()));
  auto wire = serialize_request(request, *url, settings);
  // The body is in the wiped wire copy now; the request's own copy may hold
  // a secret (a PKCE verifier, a registration proof) and goes as well.
  if (request.body) base::secure_wipe(request.body->data(), request.body->size());
  if (!wire) co_return std::unexpected(HttpError::builder(url_text, wire.error()));

  // A per-request total timeout overrides the client's; if both are absent, there is no deadline.
  const auto deadline =
      deadline_after(request.total_timeout ? request.total_timeout : settings.total_timeout);
  // The sooner of the total deadline and the connect timeout. It bounds the lookup, the connect
  // and the TLS handshake.
  const auto connect_deadline = earlier(deadline, deadline_after(settings.connect_timeout));
  // The failure is flagged as a timeout only when the error code is one.
  auto send_failure = [&](const error_code& ec, std::string text) {
    return std::unexpected(HttpError::request(url_text, std::move(text), is_timeout(ec)));
  };

  auto executor = co_await asio::this_coro::executor;
  // On the heap so its address stays fixed while the parser and reads point into it, and so
  // ResponseStream can take it over.
  auto state = std::make_unique<detail::OpenResponse>();
  state->url = url_text;
  state->deadline = deadline;
  detail::Connection& connection = state->connection;
  if (url->tls) {
    connection.tls = std::make_unique<TlsStream>(executor, *shared_->tls);
    if (auto ok = prepare_tls_stream(*connection.tls, url->host, url->host_is_ip); !ok) {
      co_return std::unexpected(HttpError::request(url_text, ok.error()));
    }
  } else {
    connection.plain = std::make_unique<beast::tcp_stream>(executor);
  }

  // Cancellations found between steps use this code, so they report the same text as an aborted
  // operation.
  const error_code aborted(asio::error::operation_aborted);
  auto endpoints = co_await resolve(*url, connect_deadline);
  if (!endpoints) co_return send_failure(endpoints.error(), failure_text(endpoints.error()));
  if (co_await cancelled()) co_return send_failure(aborted, failure_text(aborted));

  // Expiry is set on the TCP layer, which the TLS stream reads and writes through, so one setting
  // covers both streams.
  set_expiry(connection.lowest(), connect_deadline);
  {
    auto [ec, _] =
        co_await connection.lowest().async_connect(*endpoints, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return send_failure(ec, failure_text(ec));
  }
  if (co_await cancelled()) co_return send_failure(aborted, failure_text(aborted));
  if (connection.tls) {
    auto [ec] = co_await connection.tls->async_handshake(asio::ssl::stream_base::client,
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Timeouts and aborts keep their fixed texts; other handshake errors take the TLS layer's
      // own description.
      co_return send_failure(ec, is_timeout(ec) || ec == asio::error::operation_aborted
                                     ? failure_text(ec)
                                     : tls_failure_text(*connection.tls, ec));
    }
    if (co_await cancelled()) co_return send_failure(aborted, failure_text(aborted));
  }

  // From here the total deadline governs the write and every later read, next_chunk's included,
  // because the expiry stays on the stream.
  set_expiry(connection.lowest(), deadline);
  {
    auto [ec, _] = co_await connection.with([&](auto& stream) {
      return asio::async_write(stream, asio::buffer(wire->data(), wire->size()),
                               asio::as_tuple(asio::use_awaitable));
    });
    // The wire copy is cleared right after the write, whether or not the write succeeded.
    wire->clear();
    if (ec) co_return send_failure(ec, failure_text(ec));
  }
  if (co_await cancelled()) co_return send_failure(aborted, failure_text(aborted));

  state->parser.header_limit(kHeaderLimit);
  // The parser's body limit is lifted to the maximum, so read_to_end's limit is the only cap on a
  // body.
  state->parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  {
    auto [ec, _] = co_await connection.with([&](auto& stream) {
      return bhttp::async_read_header(stream, state->buffer, state->parser,
                                      asio::as_tuple(asio::use_awaitable));
    });
    // Only the head is read; a 4xx or 5xx status is not an error here, and callers ask
    // error_for_status.
    if (ec) co_return send_failure(ec, failure_text(ec));
  }
  const auto& head = state->parser.get();
  state->status = static_cast<std::uint16_t>(head.result_int());
  // Every field is copied out in order, duplicates included, so the headers stay valid while the
  // parser reads on.
  for (const auto& field : head) {
    state->headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  co_return ResponseStream(std::move(state));
}

asio::awaitable<std::expected<Response, HttpError>> HttpClient::send(Request request) const {
  // Read before the request is moved into open.
  const std::size_t limit = request.body_limit;
  auto opened = co_await open(std::move(request));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // The whole body must arrive before the deadline open set on the stream.
  auto body = co_await opened->read_to_end(limit);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // Status, URL and headers are copied out of the stream, which is destroyed when this frame ends.
  co_return Response{.status = opened->status(),
                     .url = opened->url(),
                     .headers = opened->headers(),
                     .body = std::move(*body)};
}

}  // namespace zentra::http
