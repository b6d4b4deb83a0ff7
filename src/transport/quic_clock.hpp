// The time every ngtcp2 call of the transport is given: the monotonic clock
// in nanoseconds. QUIC keeps the real clock (tests shorten its periods
// through the transport's settings instead).
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <chrono>

namespace zentra::transport::detail {

ngtcp2_tstamp now_ts();
ngtcp2_duration to_ns(std::chrono::milliseconds d);

}  // namespace zentra::transport::detail
