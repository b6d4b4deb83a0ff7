// Which viewers may connect over QUIC, per network cycle: the AllowList that
// the endpoint's TLS check reads, and with each viewer's public key its
// account device id, which the QUIC session reads after the TLS handshake.
// The network service makes one per cycle and refreshes it from the
// account's device list; the accept loops and sessions share it.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "state/server_records.hpp"
#include "state/shared_host_state.hpp"
#include "transport/allow_list.hpp"

namespace zentra::viewer {

using ViewerKey = transport::PublicKey;

// Orders the updates of one directory and stops them for good once its
// cycle has ended.
class DirectoryUpdates;

// A cheap copy shares both tables. The allow list holds the keys and their
// device ids together, so one exchange replaces both.
struct ViewerDirectory {
  transport::SharedAllowList allow_list;
  std::shared_ptr<DirectoryUpdates> updates;
};

// The three fields of an account device record that the directory reads:
// the device id, its Ed25519 public key as standard base64, and whether the
// record is the host's own.
struct DeviceListing {
  std::string_view id;
  std::string_view public_key;
  bool self = false;
};

// Both tables new and empty: nobody passes the TLS check yet.
ViewerDirectory new_viewer_directory();

// A copy of the device id stored for `key`, or nothing.
std::optional<std::string> directory_lookup(const ViewerDirectory& directory, const ViewerKey& key);

// The directory's cycle has stopped: every later update, and one that has
// not reached its tables yet, changes nothing (neither the tables nor the
// pairings). An update already under way finishes before this returns.
void retire_viewer_directory(const ViewerDirectory& directory);

// Rebuilds both tables from `devices` (the host's own record and records
// whose key is not canonical base64 of exactly 32 bytes are left out; of two
// records with one key the later wins), then forgets the pairings of devices
// that are no longer listed, saving the host state only when that removed
// one. Reports nothing: a failed save is left for the next successful one.
// A retired directory is left as it is.
void update_viewer_directory(const ViewerDirectory& directory,
                             std::span<const DeviceListing> devices, state::SharedHostState& store);

// The same from the account server's device records.
void update_viewer_directory(const ViewerDirectory& directory,
                             std::span<const state::DeviceView> devices,
                             state::SharedHostState& store);

}  // namespace zentra::viewer
