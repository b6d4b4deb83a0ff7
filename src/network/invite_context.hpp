// What one network cycle lends the invite handler with every invitation: the
// cycle's account client, directory, EasyTier status, browser-session slots
// and loopback port. The network service makes one per cycle and hands it to
// the signalling client.
#pragma once

#include <cstdint>
#include <memory>

#include "cloud/et_status.hpp"
#include "cloud/server_api.hpp"
#include "runtime/logger.hpp"
#include "runtime/watch.hpp"
#include "state/shared_host_state.hpp"
#include "viewer/agent/agent_hub.hpp"
#include "viewer/network_stop.hpp"
#include "viewer/quic/viewer_directory.hpp"
#include "viewer/web/session_slots.hpp"
#include "viewer/web/web_session.hpp"

namespace zentra::network {

struct InviteContext {
  cloud::ServerApi api;
  runtime::Logger logger;
  state::HostStateHandle store;
  viewer::ViewerDirectory directory;
  runtime::WatchReceiver<cloud::EtStatus> et_status;
  std::shared_ptr<viewer::AgentHub> hub;
  viewer::NetworkStopWatch stop;
  viewer::SessionSlots session_slots;
  std::uint16_t quic_port = 0;
  // The browser session's setup; the host uses the defaults.
  viewer::WebSessionOptions web_options;
};

}  // namespace zentra::network
