#include "transport/allow_list.hpp"

#include <mutex>

namespace zentra::transport {

void AllowList::replace(std::set<PublicKey> keys) {
  std::unique_lock lock(mutex_);
  keys_.swap(keys);
}

bool AllowList::contains(const PublicKey& key) const {
  std::shared_lock lock(mutex_);
  return keys_.contains(key);
}

std::set<PublicKey> AllowList::snapshot() const {
  std::shared_lock lock(mutex_);
  return keys_;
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
