#include "viewer/viewer_directory.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "session/pairing.hpp"

namespace zentra::viewer {

void DeviceIdMap::replace(std::map<ViewerKey, std::string> ids) {
  std::unique_lock lock(mutex_);
  ids_.swap(ids);
  // The old table is released after the lock, so writers hold it only for
  // the exchange.
  lock.unlock();
}

std::optional<std::string> DeviceIdMap::find(const ViewerKey& key) const {
  std::shared_lock lock(mutex_);
  auto found = ids_.find(key);
  if (found == ids_.end()) return std::nullopt;
  return found->second;
}

ViewerDirectory new_viewer_directory() {
  return ViewerDirectory{transport::make_allow_list(), std::make_shared<DeviceIdMap>()};
}

std::optional<std::string> directory_lookup(const ViewerDirectory& directory,
                                            const ViewerKey& key) {
  return directory.device_ids->find(key);
}

namespace {

std::optional<ViewerKey> decode_viewer_key(std::string_view text) {
  auto decoded = base::decode_base64(text);
  if (!decoded || decoded->size() != ViewerKey{}.size()) return std::nullopt;
  ViewerKey key;
  std::copy(decoded->begin(), decoded->end(), key.begin());
  return key;
}

void prune_departed_pairings(const std::vector<std::string>& listed,
                             state::SharedHostState& store) {
  store.with_lock([&](session::HandshakeEnv& env) {
    session::Pairings& pairings = env.pairings();
    const std::size_t before = pairings.items.size();
    session::prune_pairings(pairings, listed);
    // The count is the only test of change: nothing else is touched here.
    if (pairings.items.size() != before) (void)env.persist();
  });
}

}  // namespace

void update_viewer_directory(const ViewerDirectory& directory,
                             std::span<const DeviceListing> devices,
                             state::SharedHostState& store) {
  // Every listed id keeps its pairings, even the host's own record and a
  // record whose key is unusable.
  std::vector<std::string> listed;
  listed.reserve(devices.size());
  std::map<ViewerKey, std::string> ids;
  for (const DeviceListing& device : devices) {
    listed.emplace_back(device.id);
    if (device.self) continue;
    auto key = decode_viewer_key(device.public_key);
    if (!key) continue;
    ids.insert_or_assign(*key, std::string(device.id));
  }
  std::set<ViewerKey> keys;
  for (const auto& entry : ids)
    keys.insert(entry.first);

  // The allow list is replaced first, and the two locks are never held
  // together nor with the store's mutex.
  directory.allow_list->replace(std::move(keys));
  directory.device_ids->replace(std::move(ids));
  prune_departed_pairings(listed, store);
}

void update_viewer_directory(const ViewerDirectory& directory,
                             std::span<const state::DeviceView> devices,
                             state::SharedHostState& store) {
  std::vector<DeviceListing> listings;
  listings.reserve(devices.size());
  for (const state::DeviceView& device : devices) {
    listings.push_back(DeviceListing{device.id, device.public_key, device.self});
  }
  update_viewer_directory(directory, listings, store);
}

}  // namespace zentra::viewer
