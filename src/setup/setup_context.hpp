// The setup server's shared state, one per process: built by `run_host`
// after binding the listener, shared by the accept loop and every connection
// task. Routes lock the host state and the LoginSession (in that order when
// both are needed) only for short reads and writes, never across a network
// request or a socket write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>

#include "base/settings.hpp"
#include "network/network_status.hpp"
#include "runtime/blocking_lane.hpp"
#include "runtime/logger.hpp"
#include "runtime/signals.hpp"
#include "runtime/watch.hpp"
#include "setup/login_session.hpp"
#include "state/registration_watch.hpp"
#include "state/shared_host_state.hpp"

namespace zentra::setup {

struct SetupContext {
  SetupContext(std::filesystem::path exe, state::HostStateHandle store,
               runtime::WatchReceiver<network::NetworkStatus> network_status,
               state::RegistrationSender registration, std::uint16_t port, base::Settings settings,
               runtime::BlockingLane& blocking_lane, runtime::Logger logger = {})
      : exe(std::move(exe)),
        store(std::move(store)),
        network_status(std::move(network_status)),
        registration(std::move(registration)),
        port(port),
        settings(std::move(settings)),
        blocking_lane(blocking_lane),
        logger(std::move(logger)) {}

  // The running host executable, which the auto-start value names.
  const std::filesystem::path exe;
  const state::HostStateHandle store;
  // Published by the network service; read, never marked seen, by the status.
  const runtime::WatchReceiver<network::NetworkStatus> network_status;
  // Incremented after each enable and unregister.
  state::RegistrationSender registration;
  // Guards `login`.
  std::mutex login_mutex;
  LoginSession login;
  // The listening port: the page's origin and the sign-in's redirect address.
  const std::uint16_t port;
  // Sign-in and account server addresses, the sign-in client id and the web
  // client address the page names.
  const base::Settings settings;
  // The runtime's lane, where the PIN verifier is derived.
  runtime::BlockingLane& blocking_lane;
  // The host log: the server's refused connections.
  const runtime::Logger logger;
};

}  // namespace zentra::setup
