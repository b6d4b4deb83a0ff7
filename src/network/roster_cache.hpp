// The offline copy of the account's signed roster, `roster.json` in the data
// directory, and the roster step of a network cycle (after the initial device
// list, skipped after a 401). Only a roster that verifies against the
// registration's roster key and account is cached, always through a temporary
// file and a rename; the cached copy stands in only when the device list
// could not be loaded, and a fresh verified roster wins over it.
#pragma once

#include <cstdint>
#include <filesystem>

#include "cloud/server_api.hpp"
#include "runtime/asio.hpp"
#include "runtime/logger.hpp"
#include "state/host_state.hpp"
#include "state/shared_host_state.hpp"
#include "viewer/quic/viewer_directory.hpp"

namespace zentra::network {

// Whole Unix seconds. A plain function keeps RosterStep trivially
// destructible (see RosterStep).
using WallClock = std::uint64_t (*)();

enum class RosterOutcome {
  Cached,       // fetched, verified and cached; the device list stays in force
  FreshLoaded,  // the device list had failed: the fetched roster fills the directory
  CacheLoaded,  // nothing usable fetched and no device list: the cached roster fills it
  Unchanged,    // nothing loaded, nothing cached
};

// Made as a named variable or passed straight into the call: g++ 12 destroys
// a braced temporary inside a co_await expression twice, which only a type
// without a destructor of its own survives.
struct RosterStep {
  const cloud::ServerApi& api;
  const viewer::ViewerDirectory& directory;
  const state::Registration& registration;
  const std::filesystem::path& data_dir;
  const state::HostStateHandle& store;
  const runtime::Logger& logger;
  // The initial device list filled the directory.
  bool device_list_loaded = false;
  WallClock clock = nullptr;  // the system clock when null
};

// Fetches the roster and verifies it; a verified one is written to
// `roster.json` (a write failure is ignored) and, when the device list had
// failed, loaded ("network: loaded signed roster ({n} devices)"). When no
// verified roster was fetched and the device list had failed, the cached
// copy is read and verified and loaded ("network: loaded offline signed
// roster ({n} devices)"). Every other path is silent.
asio::awaitable<RosterOutcome> run_roster_step(RosterStep step);

}  // namespace zentra::network
