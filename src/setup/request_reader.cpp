#include "setup/request_reader.hpp"

#include <array>
#include <charconv>

#include <boost/asio/experimental/awaitable_operators.hpp>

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

struct ReadOutcome {
  error_code error;
  std::size_t size = 0;
  bool timed_out = false;
};

// One read that gives up when `deadline` expires first.
asio::awaitable<ReadOutcome> read_some_before(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer,
                                              asio::steady_timer& deadline) {
  using namespace asio::experimental::awaitable_operators;
  using ReadDone = std::tuple<error_code, std::size_t>;
  auto first = co_await (socket.async_read_some(buffer, asio::as_tuple(asio::use_awaitable)) ||
                         deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  const auto* read = std::get_if<ReadDone>(&first);
  if (read == nullptr) co_return ReadOutcome{.timed_out = true};
  co_return ReadOutcome{.error = std::get<0>(*read), .size = std::get<1>(*read)};
}

}  // namespace

std::optional<std::size_t> complete_request_size(std::string_view received) {
  const auto header_end = received.find(kHeaderEnd);
  if (header_end == std::string_view::npos) return std::nullopt;
  const std::size_t head = header_end + kHeaderEnd.size();
  const std::size_t body = content_length(received.substr(0, header_end));
  return body > kMaxRequestBytes - head ? kMaxRequestBytes : head + body;
}

asio::awaitable<std::optional<std::string>> read_setup_request(
    asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration timeout) {
  asio::steady_timer deadline(socket.get_executor(), timeout);
  std::string received;
  std::array<char, kReadChunk> chunk;
  for (;;) {
    if (const auto size = complete_request_size(received); size && received.size() >= *size) break;
    if (received.size() >= kMaxRequestBytes) break;
    const std::size_t room = std::min(chunk.size(), kMaxRequestBytes - received.size());
    const ReadOutcome outcome = co_await read_some_before(socket, asio::buffer(chunk.data(), room), deadline);
    if (outcome.timed_out) co_return std::nullopt;
    received.append(chunk.data(), outcome.size);
    if (outcome.error == asio::error::eof && !received.empty()) break;
    if (outcome.error) co_return std::nullopt;
  }
  co_return received;
}

}  // namespace zentra::setup
