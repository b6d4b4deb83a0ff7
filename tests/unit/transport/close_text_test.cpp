#include "transport/close_text.hpp"

#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>

#include <string>
#include <string_view>

namespace zentra::transport::detail {
namespace {

// The close error points at its reason: string literals outlive it.
const std::uint8_t* bytes(std::string_view reason) {
  return reinterpret_cast<const std::uint8_t*>(reason.data());
}

ngtcp2_connection_close_error application(std::uint64_t code, std::string_view reason) {
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_set_application_error(&error, code, bytes(reason), reason.size());
  return error;
}

ngtcp2_connection_close_error transport(std::uint64_t code, std::string_view reason) {
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_set_transport_error(&error, code, bytes(reason), reason.size());
  return error;
}

ngtcp2_connection_close_error tls_alert(std::uint8_t alert) {
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
  return error;
}

ngtcp2_connection_close_error idle() {
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  error.type = NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE;
  return error;
}

// The reasons a peer's close gives the sessions (and their log lines).
TEST(CloseTextTest, PeerClosesReadAsTheSessionsExpect) {
  const struct {
    ngtcp2_connection_close_error error;
    const char* text;
  } cases[] = {
      {application(7, "gone"), "closed by peer: error code 7: gone"},
      {application(0, ""), "closed by peer: error code 0"},
      {idle(), "timed out"},
      {tls_alert(42), "the cryptographic handshake failed: TLS alert 42"},
      {transport(NGTCP2_PROTOCOL_VIOLATION, "bad frame"),
       "aborted by peer: transport error code 10: bad frame"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(peer_close_text(c.error), c.text);
  EXPECT_EQ(error_code_text(3), "error code 3");
}

}  // namespace
}  // namespace zentra::transport::detail
