// The set of viewer public keys the QUIC endpoint admits. One is made empty
// per network cycle, shared by that cycle's endpoints (read at every TLS
// handshake) and its viewer directory (which replaces the whole set).
#pragma once

#include <memory>
#include <ostream>
#include <set>
#include <shared_mutex>

#include "transport/device_keypair.hpp"

namespace zentra::transport {

class AllowList {
 public:
  // Replaces the whole set under the write lock.
  void replace(std::set<PublicKey> keys);
  // Whether `key` is in the set; the read lock is held for this lookup only.
  bool contains(const PublicKey& key) const;
  std::set<PublicKey> snapshot() const;

 private:
  mutable std::shared_mutex mutex_;
  std::set<PublicKey> keys_;
};

using SharedAllowList = std::shared_ptr<AllowList>;

inline SharedAllowList make_allow_list() {
  return std::make_shared<AllowList>();
}

// Debug form: the type name with the locked set in parentheses.
std::ostream& operator<<(std::ostream& os, const AllowList& allow);

}  // namespace zentra::transport
