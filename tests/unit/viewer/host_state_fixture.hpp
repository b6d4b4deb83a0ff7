// The viewer tests' host state: the real store and shared handle from
// tests/support (saved through a protector that can be told to fail), set up
// with the identity a session reads, and what a test checks afterwards: the
// number of saves and the record the last successful save wrote.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "session/pairing.hpp"
#include "state/host_state.hpp"
#include "state/shared_host_state.hpp"
#include "support/memory_host_state.hpp"
#include "viewer/host_identity.hpp"

namespace zentra::viewer::testing {

class HostStateFixture {
 public:
  explicit HostStateFixture(const HostIdentity& identity = {}) : memory_(initial(identity)) {}

  const state::HostStateHandle& handle() const { return memory_.handle(); }
  state::SharedHostState& shared() const { return *memory_.handle(); }

  // The host leaves its registration (its PIN and pairings go with it).
  void unregister() {
    auto cleared =
        shared().with_lock([](state::HostStateStore& store) { return store.clear_registration(); });
    ASSERT_TRUE(cleared) << cleared.error().message();
  }
  // Makes every later save fail.
  void fail_saves() {
    saves_before_failing_ = saves();
    memory_.protector().fail_protect = true;
  }
  // Adds a pairing for each device id directly to the record, unsaved.
  void pair(std::initializer_list<const char*> devices) {
    shared().with_lock([&](session::HandshakeEnv& env) {
      std::uint64_t now = 1;
      for (const char* device : devices)
        session::add_pairing(env.pairings(), device, "label", now++);
    });
  }

  // The pairings in memory now.
  session::Pairings pairings() const {
    return shared().with_lock([](session::HandshakeEnv& env) { return env.pairings().clone(); });
  }
  // The successful saves so far.
  int saves() const { return saves_before_failing_.value_or(memory_.protector().protect_calls); }
  // The lock-out and pairings as the last successful save wrote them.
  session::Lockout saved_lockout() const { return reload().state().lockout; }
  session::Pairings saved_pairings() const { return reload().state().pairings.clone(); }

 private:
  state::HostStateStore reload() const {
    auto reloaded = memory_.reload();
    EXPECT_TRUE(reloaded) << reloaded.error().message();
    if (!reloaded) return state::HostStateStore({}, {}, nullptr, {});
    return std::move(*reloaded);
  }

  static state::HostState initial(const HostIdentity& identity) {
    state::HostState record;
    if (!identity.device_id.empty()) {
      record.registration =
          state::Registration{.device_id = identity.device_id, .name = identity.display_name};
    }
    if (identity.pin_verifier) record.pin = identity.pin_verifier->clone();
    return record;
  }

  mutable zentra::testing::MemoryHostState memory_;
  std::optional<int> saves_before_failing_;
};

}  // namespace zentra::viewer::testing
