#include "transport/connection_handle.hpp"

#include "transport/endpoint_core.hpp"
#include "transport/quic_connection.hpp"

namespace zentra::transport::detail {

ConnHandle::~ConnHandle() {
  conn->close(0, {});
}

void arm_connection(const ConnHandle& handle, const runtime::WakerPtr& waker) {
  handle.conn->arm(waker);
}

}  // namespace zentra::transport::detail
