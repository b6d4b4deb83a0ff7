#include "cloud/presence_set.hpp"

namespace zentra::cloud {

PresenceSet::Added PresenceSet::add(std::string_view device) {
  if (device.size() > kPresenceMaxIdBytes) return Added::IdTooLong;
  const std::string id(device);
  if (devices_.contains(id)) return Added::AlreadyOnline;
  if (devices_.size() >= kPresenceMaxDevices) return Added::Full;
  devices_.insert(id);
  return Added::Yes;
}

void PresenceSet::remove(std::string_view device) {
  if (device.size() > kPresenceMaxIdBytes) return;
  devices_.erase(std::string(device));
}

bool PresenceSet::replace(const std::vector<std::string>& devices) {
  devices_.clear();
  bool all = true;
  for (const std::string& device : devices) {
    const Added added = add(device);
    if (added == Added::IdTooLong || added == Added::Full) all = false;
  }
  return all;
}

}  // namespace zentra::cloud
