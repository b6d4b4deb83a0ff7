// The strand of one connection or session: the tasks serving one peer (its
// reader, writer and relay) run on it and so never at the same time, while
// different peers share the worker threads. Used by the agent pipe, the QUIC
// accept loop and the browser sessions, and by every later server.
#pragma once

#include "runtime/asio.hpp"

namespace zentra::runtime {

// A new strand over `executor` (over its io_context when `executor` is
// itself a strand). Made on the io_context's own executor when
// that is what runs the caller: such a strand fits inside any_io_executor,
// whereas a strand of an any_io_executor is kept in a separately counted copy
// whose release ThreadSanitizer cannot follow (a bare fence).
asio::any_io_executor connection_strand(const asio::any_io_executor& executor);

}  // namespace zentra::runtime
