// An in-memory host-state store for the viewer tests: the lock-out and
// pairings a handshake reaches, a save counter with an optional failure, and
// a check that nobody nests or leaks the store's lock.
#pragma once

#include <gtest/gtest.h>

#include <mutex>

#include "viewer/quic_store.hpp"

namespace zentra::viewer::testing {

class MemoryStore final : public HostStateAccess, private session::HandshakeEnv {
 public:
  HostIdentity identity;
  std::uint64_t clock = 1'700'000'000;
  session::Lockout lock;
  session::Pairings list;
  bool fail_save = false;
  int saves = 0;
  // What the last successful save wrote.
  session::Lockout saved_lockout;
  session::Pairings saved_pairings;

  HostIdentity read_identity() override {
    std::lock_guard guard(mutex_);
    HostIdentity copy{identity.device_id, identity.display_name, std::nullopt};
    if (identity.pin_verifier) copy.pin_verifier = identity.pin_verifier->clone();
    return copy;
  }

  void with_env(const std::function<void(session::HandshakeEnv&)>& use) override {
    // try_lock: a nested use would deadlock the real store.
    std::unique_lock guard(mutex_, std::try_to_lock);
    ASSERT_TRUE(guard.owns_lock()) << "host-state lock taken twice";
    use(*this);
  }

 private:
  std::uint64_t now() override { return clock; }
  session::Lockout& lockout() override { return lock; }
  session::Pairings& pairings() override { return list; }
  std::expected<void, base::TextError> persist() override {
    if (fail_save) return std::unexpected(base::TextError("I/O: disk full"));
    ++saves;
    saved_lockout = lock;
    saved_pairings = list.clone();
    return {};
  }

  std::mutex mutex_;
};

}  // namespace zentra::viewer::testing
