// Reads one request of the setup server: up to the end of its header block
// and then as many body bytes as its Content-Length announces, so that a
// request split over several TCP segments arrives whole. At most
// kMaxRequestBytes are read (a longer request is cut there) and the whole
// read must finish within the time-out, so a client that connects and stalls
// holds its connection only that long; what arrived by then is the request,
// as when the peer closes (a request such as "GET\r\n" has no empty line to
// end it). A request may carry the PIN, so it is kept in wiped memory.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <optional>
#include <string>

#include "base/secret.hpp"
#include "runtime/asio.hpp"
#include "runtime/clock.hpp"

namespace zentra::setup {

inline constexpr std::size_t kMaxRequestBytes = 32768;

// The request's bytes; absent when nothing arrived (a peer that closed or
// was timed out before sending anything) or the read failed. A peer that
// closes, or runs out of time, after sending part of a request gets that
// part handled.
asio::awaitable<std::optional<base::SecretString>> read_setup_request(asio::ip::tcp::socket& socket,
                                                                      runtime::Duration timeout);

// Takes and wipes what the peer still sends until it ends its side of the
// connection, at most kMaxRequestBytes and until `timeout`. A connection closed
// with bytes unread is reset by the kernel, and a client that gets the reset
// before it has read the reply may never show it: a refusal sent without
// reading the request lingers here first.
asio::awaitable<void> discard_until_closed(asio::ip::tcp::socket& socket,
                                           runtime::Duration timeout);

// The bytes a complete request has, judged from what has arrived: absent
// while its header block is still incomplete.
std::optional<std::size_t> complete_request_size(std::string_view received);

}  // namespace zentra::setup
