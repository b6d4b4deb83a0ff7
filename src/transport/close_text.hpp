// How a connection's end and a stream's reset read when the peer caused them:
// the texts TransportError carries to the sessions and their logs ("closed by
// peer: error code 7: bye", "timed out", ...).
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <string>

namespace zentra::transport::detail {

// "error code N", as close and reset reasons name a peer's code.
std::string error_code_text(std::uint64_t code);
// The peer's CONNECTION_CLOSE (or our idle close) as the connection's reason.
std::string peer_close_text(const ngtcp2_connection_close_error& error);

}  // namespace zentra::transport::detail
