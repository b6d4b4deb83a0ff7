#include "transport/allow_list.hpp"

#include <mutex>

namespace zentra::transport {

void AllowList::replace(std::set<PublicKey> keys) {
  std::map<PublicKey, std::string> viewers;
  for (const PublicKey& key : keys)
    viewers.emplace_hint(viewers.end(), key, std::string());
  replace_viewers(std::move(viewers));
}

void AllowList::replace_viewers(std::map<PublicKey, std::string> viewers) {
  std::unique_lock lock(mutex_);
  viewers_.swap(viewers);
  // The old table is released after the lock, so writers hold it only for
  // the exchange.
  lock.unlock();
}

bool AllowList::contains(const PublicKey& key) const {
  std::shared_lock lock(mutex_);
  return viewers_.contains(key);
}

std::optional<std::string> AllowList::device_id_of(const PublicKey& key) const {
  std::shared_lock lock(mutex_);
  auto found = viewers_.find(key);
  if (found == viewers_.end()) return std::nullopt;
  return found->second;
}

std::set<PublicKey> AllowList::snapshot() const {
  std::shared_lock lock(mutex_);
  std::set<PublicKey> keys;
  for (const auto& entry : viewers_)
    keys.insert(keys.end(), entry.first);
  return keys;
}

std::ostream& operator<<(std::ostream& os, const AllowList& allow) {
  os << "AllowList({";
  bool first = true;
  for (const auto& key : allow.snapshot()) {
    os << (first ? "" : ", ") << base::to_hex(key);
    first = false;
  }
  return os << "})";
}

}  // namespace zentra::transport
