// Reads one request of the setup server: up to the end of its header block
// and then as many body bytes as its Content-Length announces, so that a
// request split over several TCP segments arrives whole. At most
// kMaxRequestBytes are read (a longer request is cut there) and the whole
// read must finish within the time-out, so a client that connects and stalls
// holds its connection only that long.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <optional>
#include <string>

#include "runtime/asio.hpp"
#include "runtime/clock.hpp"

namespace zentra::setup {

inline constexpr std::size_t kMaxRequestBytes = 32768;

// The request's bytes; absent when nothing usable arrived: a read error, the
// time-out, or a peer that closed before sending anything. A peer that
// closes after sending part of a request gets that part handled.
asio::awaitable<std::optional<std::string>> read_setup_request(asio::ip::tcp::socket& socket,
                                                               runtime::Duration timeout);

// The bytes a complete request has, judged from what has arrived: absent
// while its header block is still incomplete.
std::optional<std::size_t> complete_request_size(std::string_view received);

}  // namespace zentra::setup
