// as_expected: asio completions arrive as values, errors included, and no
// exception leaves the operation.
#include "runtime/await_result.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/async.hpp"

namespace zentra::runtime {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using testing::run_async;

TEST(AsExpectedTest, ErrorOnlyCompletions) {
  run_async([]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    const std::expected<void, error_code> fired = co_await timer.async_wait(as_expected);
    EXPECT_TRUE(fired.has_value());

    timer.expires_after(1h);
    asio::steady_timer canceller(co_await asio::this_coro::executor, 1ms);
    canceller.async_wait([&timer](error_code) { timer.cancel(); });
    const auto cancelled = co_await timer.async_wait(as_expected);
    EXPECT_EQ(cancelled, std::unexpected(error_code(asio::error::operation_aborted)));
  }());
}

TEST(AsExpectedTest, ValueCompletionsAndRefusedConnections) {
  run_async([]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto address = acceptor.local_endpoint();

    // The awaitable starts its operation only when awaited: the connect runs
    // as a task of its own while this one accepts.
    tcp::socket client(executor);
    std::optional<std::expected<void, error_code>> connected;
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          connected = co_await client.async_connect(address, as_expected);
        },
        asio::detached);
    auto accepted = co_await acceptor.async_accept(as_expected);
    if (!accepted) throw std::runtime_error("accept failed: " + accepted.error().message());

    const std::string text = "ping";
    const auto wrote = co_await asio::async_write(*accepted, asio::buffer(text), as_expected);
    EXPECT_EQ(wrote, text.size());
    std::string in(text.size(), '\0');
    const auto read = co_await asio::async_read(client, asio::buffer(in), as_expected);
    EXPECT_EQ(read, text.size());
    EXPECT_EQ(in, text);
    EXPECT_TRUE(connected && connected->has_value());

    accepted->close();
    const auto at_end = co_await client.async_read_some(asio::buffer(in), as_expected);
    EXPECT_EQ(at_end, std::unexpected(error_code(asio::error::eof)));

    // Nobody listens on a closed acceptor's port: refused, as a value.
    acceptor.close();
    tcp::socket refused(executor);
    const auto attempt = co_await refused.async_connect(address, as_expected);
    EXPECT_EQ(attempt, std::unexpected(error_code(asio::error::connection_refused)));
  }());
}

}  // namespace
}  // namespace zentra::runtime
