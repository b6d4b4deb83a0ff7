// The asio names the host uses, in one place: the coroutine vocabulary every
// asynchronous piece needs (awaitable, co_spawn, executors, this_coro).
// Sockets, timers, channels and the rest are included where they are used.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace zentra {
namespace asio = boost::asio;
using boost::system::error_code;
}  // namespace zentra
