// The set of viewer public keys the QUIC endpoint admits, each with the
// account device id it belongs to. One is made empty per network cycle,
// shared by that cycle's endpoints (read at every TLS handshake) and its
// viewer directory (which replaces the whole set and reads the ids).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <shared_mutex>
#include <string>

#include "transport/device_keypair.hpp"

namespace zentra::transport {

class AllowList {
 public:
  // Replaces the whole set under the write lock; the keys carry no device id.
  void replace(std::set<PublicKey> keys);
  // Replaces the keys and their device ids in one exchange under the write
  // lock, so no reader sees a key admitted whose id is not known yet.
  void replace_viewers(std::map<PublicKey, std::string> viewers);
  // Whether `key` is in the set; the read lock is held for this lookup only.
  bool contains(const PublicKey& key) const;
  // A copy of the device id stored with `key`, or nothing when it is not
  // admitted; the read lock is held for this lookup only.
  std::optional<std::string> device_id_of(const PublicKey& key) const;
  std::set<PublicKey> snapshot() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<PublicKey, std::string> viewers_;
};

using SharedAllowList = std::shared_ptr<AllowList>;

inline SharedAllowList make_allow_list() {
  return std::make_shared<AllowList>();
}

// Debug form: the type name with the locked set in parentheses.
std::ostream& operator<<(std::ostream& os, const AllowList& allow);

}  // namespace zentra::transport
