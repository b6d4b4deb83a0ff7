// What the application's Connection and stream handles share: the connection
// and the endpoint that runs it, kept alive together. The last handle closes
// the connection with code 0 (then, for the test client, its own endpoint).
#pragma once

#include <memory>
#include <utility>

namespace zentra::transport::detail {

class EndpointCore;
class QuicConnection;

struct ConnHandle {
  ConnHandle(std::shared_ptr<EndpointCore> endpoint, std::shared_ptr<QuicConnection> conn)
      : endpoint(std::move(endpoint)), conn(std::move(conn)) {}
  ~ConnHandle();
  ConnHandle(const ConnHandle&) = delete;
  ConnHandle& operator=(const ConnHandle&) = delete;
  std::shared_ptr<EndpointCore> endpoint;
  std::shared_ptr<QuicConnection> conn;
};

}  // namespace zentra::transport::detail
