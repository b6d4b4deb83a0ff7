#include "network/lan_listener.hpp"

#include <string>

namespace zentra::network {

std::optional<transport::BoundEndpoint> open_lan_listener(const LanBinder& bind,
                                                          const runtime::Logger& logger,
                                                          std::uint16_t preferred) {
  constexpr std::uint16_t kAnyPort = 0;
  auto bound = bind(preferred);
  if (!bound) bound = bind(kAnyPort);
  if (!bound) {
    runtime::log_line(logger, "network: LAN direct bind failed: " + bound.error().message());
    return std::nullopt;
  }
  runtime::log_line(logger,
                    "network: LAN direct QUIC listening on 0.0.0.0:" + std::to_string(bound->port));
  return std::move(*bound);
}

std::optional<transport::BoundEndpoint> open_lan_listener(const asio::any_io_executor& executor,
                                                          const transport::DeviceKeypair& keys,
                                                          const viewer::ViewerDirectory& directory,
                                                          const runtime::Logger& logger,
                                                          std::uint16_t preferred) {
  return open_lan_listener(
      [&](std::uint16_t port) {
        return transport::bind_lan_endpoint(executor, keys, directory.allow_list, port);
      },
      logger, preferred);
}

}  // namespace zentra::network
