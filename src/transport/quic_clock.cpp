#include "transport/quic_clock.hpp"

namespace zentra::transport::detail {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      duration_cast<nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

ngtcp2_duration to_ns(std::chrono::milliseconds d) {
  return static_cast<ngtcp2_duration>(duration_cast<nanoseconds>(d).count());
}

}  // namespace zentra::transport::detail
