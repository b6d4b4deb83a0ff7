// The error of every QUIC transport operation: building an endpoint,
// accepting viewers and streams, and reading or writing frames. Its display
// text is what the viewer sessions and the network service log.
#pragma once

#include <string>

#include "runtime/asio.hpp"

namespace zentra::transport {

class TransportError {
 public:
  enum class Kind {
    Tls,
    QuicSetup,
    Connection,
    Io,
    StreamWrite,
    StreamRead,
    Framing,
    NoPeerKey,
    NoExporter,
  };

  static TransportError tls(std::string cause) { return {Kind::Tls, std::move(cause)}; }
  // A TLS error that this system raises itself (not the TLS library), shown
  // the way the library shows its own general errors.
  static TransportError tls_general(const std::string& text) {
    return {Kind::Tls, "unexpected error: " + text};
  }
  static TransportError quic_setup(std::string text) { return {Kind::QuicSetup, std::move(text)}; }
  static TransportError connection(std::string cause) {
    return {Kind::Connection, std::move(cause)};
  }
  static TransportError io(const error_code& ec) { return {Kind::Io, ec.message()}; }
  static TransportError io(std::string cause) { return {Kind::Io, std::move(cause)}; }
  static TransportError stream_write(std::string cause) {
    return {Kind::StreamWrite, std::move(cause)};
  }
  static TransportError stream_read(std::string cause) {
    return {Kind::StreamRead, std::move(cause)};
  }
  // `frame_error` is the frame codec's display text.
  static TransportError framing(std::string frame_error) {
    return {Kind::Framing, std::move(frame_error)};
  }
  static TransportError no_peer_key() { return {Kind::NoPeerKey, {}}; }
  static TransportError no_exporter() { return {Kind::NoExporter, {}}; }

  Kind kind() const { return kind_; }
  // What the variant carries: the cause, without the variant's prefix.
  const std::string& detail() const { return detail_; }
  std::string message() const;

  bool operator==(const TransportError&) const = default;

 private:
  TransportError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace zentra::transport
