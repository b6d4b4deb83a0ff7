#include "transport/transport_error.hpp"

namespace zentra::transport {

std::string TransportError::message() const {
  switch (kind_) {
    case Kind::Tls:
      return "TLS setup: " + detail_;
    case Kind::QuicSetup:
      return "QUIC setup: " + detail_;
    case Kind::Connection:
      return "connection: " + detail_;
    case Kind::Io:
      return "I/O: " + detail_;
    case Kind::StreamWrite:
      return "stream write: " + detail_;
    case Kind::StreamRead:
      return "stream read: " + detail_;
    case Kind::Framing:
      return "framing: " + detail_;
    case Kind::NoPeerKey:
      return "peer did not present a usable device key";
    case Kind::NoExporter:
      return "TLS exporter unavailable";
  }
  return detail_;
}

}  // namespace zentra::transport
