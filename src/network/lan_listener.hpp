// The LAN listener of a network cycle (when the stored state enables LAN
// access): the QUIC endpoint on 0.0.0.0 at port 47000, or at a port the
// system chooses when 47000 cannot be bound. The network cycle calls it
// after the initial device list and roster steps.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "runtime/asio.hpp"
#include "runtime/logger.hpp"
#include "transport/device_keypair.hpp"
#include "transport/endpoint.hpp"
#include "viewer/quic/viewer_directory.hpp"

namespace zentra::network {

using LanBinder = std::function<std::expected<transport::BoundEndpoint, transport::TransportError>(
    std::uint16_t)>;

// Binds at `preferred`, then (dropping the first error unlogged) at port 0.
// Logs "network: LAN direct QUIC listening on 0.0.0.0:{port}" on success,
// "network: LAN direct bind failed: {e}" with the second error otherwise.
std::optional<transport::BoundEndpoint> open_lan_listener(
    const LanBinder& bind, const runtime::Logger& logger,
    std::uint16_t preferred = transport::kLanPort);

// The same with the real endpoint, presenting `keys` and admitting the
// directory's allow-list.
std::optional<transport::BoundEndpoint> open_lan_listener(
    const asio::any_io_executor& executor, const transport::DeviceKeypair& keys,
    const viewer::ViewerDirectory& directory, const runtime::Logger& logger,
    std::uint16_t preferred = transport::kLanPort);

}  // namespace zentra::network
