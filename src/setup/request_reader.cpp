#include "setup/request_reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <charconv>

#include "runtime/deadline.hpp"
#include "setup/setup_request.hpp"

namespace zentra::setup {
namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr std::size_t kReadChunk = 4096;

// The announced body length; 0 when absent or not a decimal number.
std::size_t content_length(std::string_view headers) {
  const auto values = header_values(headers, "Content-Length");
  if (values.empty()) return 0;
  const std::string_view text = values.front();
  std::size_t length = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (ec == std::errc::result_out_of_range) return kMaxRequestBytes;
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return length;
}

struct ReadChunk {
  error_code error;
  base::SecretBytes bytes;
};

// One read into a buffer of the operation's own, so that the read can be
// abandoned when the deadline passes first.
asio::awaitable<ReadChunk> read_chunk(asio::ip::tcp::socket& socket, std::size_t room) {
  base::SecretBytes buffer(room);
  auto [error, size] = co_await socket.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                       asio::as_tuple(asio::use_awaitable));
  buffer.resize(size);
  co_return ReadChunk{error, std::move(buffer)};
}

}  // namespace

std::optional<std::size_t> complete_request_size(std::string_view received) {
  const auto header_end = received.find(kHeaderEnd);
  if (header_end == std::string_view::npos) return std::nullopt;
  const std::size_t head = header_end + kHeaderEnd.size();
  const std::size_t body = content_length(received.substr(0, header_end));
  return body > kMaxRequestBytes - head ? kMaxRequestBytes : head + body;
}

asio::awaitable<std::optional<base::SecretString>> read_setup_request(asio::ip::tcp::socket& socket,
                                                                      runtime::Duration timeout) {
  const runtime::TimePoint deadline = runtime::now() + timeout;
  base::SecretString received;
  for (;;) {
    if (const auto size = complete_request_size(received.view()); size && received.size() >= *size)
      break;
    if (received.size() >= kMaxRequestBytes) break;
    const std::size_t room = std::min(kReadChunk, kMaxRequestBytes - received.size());
    auto chunk = co_await runtime::wait_before(
        deadline, runtime::AwaitBranch<ReadChunk>(read_chunk(socket, room)));
    // Out of time: what arrived is the request, as at the end of the stream.
    if (!chunk) break;
    received.append(chunk->bytes.chars());
    if (chunk->error == asio::error::eof) break;
    if (chunk->error) co_return std::nullopt;
  }
  if (received.empty()) co_return std::nullopt;
  co_return received;
}

asio::awaitable<void> discard_until_closed(asio::ip::tcp::socket& socket,
                                           runtime::Duration timeout) {
  const runtime::TimePoint deadline = runtime::now() + timeout;
  // Each chunk is wiped as it goes: a refused request may carry a PIN.
  for (std::size_t taken = 0; taken < kMaxRequestBytes;) {
    auto chunk = co_await runtime::wait_before(
        deadline, runtime::AwaitBranch<ReadChunk>(read_chunk(socket, kReadChunk)));
    if (!chunk || chunk->error) co_return;
    taken += chunk->bytes.size();
  }
}

}  // namespace zentra::setup
