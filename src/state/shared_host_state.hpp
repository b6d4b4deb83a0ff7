// The loaded HostStateStore behind its one mutex, shared by reference counting
// between the network service, the viewer sessions and the setup wizard.
// Every use happens under the lock, and no holder waits for the network or a
// timer while holding it.
#pragma once

#include <memory>
#include <mutex>

#include "state/host_state_store.hpp"

namespace zentra::state {

class SharedHostState {
 public:
  explicit SharedHostState(HostStateStore store) : store_(std::move(store)) {}

  // The store, for as long as the returned guard lives.
  class Locked {
   public:
    explicit Locked(SharedHostState& shared) : lock_(shared.mutex_), store_(&shared.store_) {}
    HostStateStore& operator*() const { return *store_; }
    HostStateStore* operator->() const { return store_; }

   private:
    std::unique_lock<std::mutex> lock_;
    HostStateStore* store_;
  };

  Locked lock() { return Locked(*this); }

 private:
  std::mutex mutex_;
  HostStateStore store_;
};

using HostStateHandle = std::shared_ptr<SharedHostState>;

inline HostStateHandle share_host_state(HostStateStore store) {
  return std::make_shared<SharedHostState>(std::move(store));
}

}  // namespace zentra::state
