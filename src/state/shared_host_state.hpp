// The loaded HostStateStore behind its one mutex: the one handle to the
// host's state, shared by reference counting between the network service,
// the viewer sessions, the setup wizard and the host. Every use is one call
// of with_lock, and no holder waits for the network or a timer inside it.
#pragma once

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "state/host_state_store.hpp"

namespace zentra::state {

class SharedHostState {
 public:
  explicit SharedHostState(HostStateStore store) : store_(std::move(store)) {}

  // Runs `use` with the store under the mutex and returns its result. `use`
  // must not suspend, call with_lock again or keep a reference to the store.
  template <class Use>
  std::invoke_result_t<Use, HostStateStore&> with_lock(Use&& use) {
    std::lock_guard guard(mutex_);
    return std::forward<Use>(use)(store_);
  }

 private:
  std::mutex mutex_;
  HostStateStore store_;
};

using HostStateHandle = std::shared_ptr<SharedHostState>;

inline HostStateHandle share_host_state(HostStateStore store) {
  return std::make_shared<SharedHostState>(std::move(store));
}

}  // namespace zentra::state
