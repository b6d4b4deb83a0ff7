// The asio names the host uses, in one place.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace zentra {
namespace asio = boost::asio;
using boost::system::error_code;
}  // namespace zentra
