#include "viewer/quic/viewer_directory.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "session/pairing.hpp"

namespace zentra::viewer {

class DirectoryUpdates {
 public:
  // Runs `update` unless the directory is retired, one update at a time.
  template <class Update>
  void run(Update&& update) {
    std::lock_guard lock(mutex_);
    if (!retired_) update();
  }

  void retire() {
    std::lock_guard lock(mutex_);
    retired_ = true;
  }

 private:
  std::mutex mutex_;
  bool retired_ = false;
};

ViewerDirectory new_viewer_directory() {
  return ViewerDirectory{transport::make_allow_list(), std::make_shared<DirectoryUpdates>()};
}

void retire_viewer_directory(const ViewerDirectory& directory) {
  directory.updates->retire();
}

std::optional<std::string> directory_lookup(const ViewerDirectory& directory,
                                            const ViewerKey& key) {
  return directory.allow_list->device_id_of(key);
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

  // The tables are built above, outside every lock. The update lock keeps a
  // stopped cycle's late result from pruning pairings after the cycle has
  // ended; the tables' own lock is released before the store's mutex is
  // taken.
  directory.updates->run([&] {
    directory.allow_list->replace_viewers(std::move(ids));
    prune_departed_pairings(listed, store);
  });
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
