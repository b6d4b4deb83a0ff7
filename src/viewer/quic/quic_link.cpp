#include "viewer/quic/quic_link.hpp"

namespace zentra::viewer {

asio::awaitable<void> send_bye_and_close(std::int32_t reason, QuicControlStream& stream,
                                         std::chrono::steady_clock::duration finish_timeout) {
  const proto::Envelope bye{proto::Bye{reason, {}}};
  (void)co_await stream.send_message(bye);
  co_await stream.finish_stream(finish_timeout);
}

}  // namespace zentra::viewer
