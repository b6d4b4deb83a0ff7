// Which viewers may connect over QUIC, per network cycle: the AllowList that
// the endpoint's TLS check reads, and the map from a viewer's public key to
// its account device id that the QUIC session reads after the TLS handshake.
// The network service makes one per cycle and refreshes it from the
// account's device list; the accept loops and sessions share it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "state/server_records.hpp"
#include "state/shared_host_state.hpp"
#include "transport/allow_list.hpp"

namespace zentra::viewer {

using ViewerKey = transport::PublicKey;

// Viewer key to account device id, replaced as a whole under its write lock.
class DeviceIdMap {
 public:
  void replace(std::map<ViewerKey, std::string> ids);
  std::optional<std::string> find(const ViewerKey& key) const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<ViewerKey, std::string> ids_;
};

// A cheap copy shares both tables.
struct ViewerDirectory {
  transport::SharedAllowList allow_list;
  std::shared_ptr<DeviceIdMap> device_ids;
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

// Rebuilds both tables from `devices` (the host's own record and records
// whose key is not canonical base64 of exactly 32 bytes are left out; of two
// records with one key the later wins), then forgets the pairings of devices
// that are no longer listed, saving the host state only when that removed
// one. Reports nothing: a failed save is left for the next successful one.
void update_viewer_directory(const ViewerDirectory& directory,
                             std::span<const DeviceListing> devices, state::SharedHostState& store);

// The same from the account server's device records.
void update_viewer_directory(const ViewerDirectory& directory,
                             std::span<const state::DeviceView> devices,
                             state::SharedHostState& store);

}  // namespace zentra::viewer
