// A host state for tests above the state folder: the real store and shared
// handle, saved in a private temporary folder through a protector that keeps
// the bytes as they are (and can be told to fail), on a clock the test sets.
// Network, setup and host tests hand its handle to the code under test and
// read the saved record back.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

#include "state/host_state.hpp"
#include "state/host_state_store.hpp"
#include "state/shared_host_state.hpp"
#include "state/state_protector.hpp"
#include "support/temp_dir.hpp"

namespace zentra::testing {

// Stores the plaintext as it is, so that tests can read and write the JSON of
// the file directly; can be told to fail.
class PlainProtector final : public state::StateProtector {
 public:
  std::expected<base::Bytes, platform::IoError> protect(base::ByteView plaintext) override {
    const int call = ++protect_calls;
    if (fail_protect || call == fail_protect_call) {
      return std::unexpected(platform::IoError::other("protect refused"));
    }
    return base::to_bytes(plaintext);
  }
  std::expected<base::SecretBytes, platform::IoError> unprotect(base::ByteView blob) override {
    if (fail_unprotect)
      return std::unexpected(platform::IoError::invalid_data("unprotect refused"));
    return base::SecretBytes(blob);
  }

  std::atomic<int> protect_calls = 0;
  std::atomic<bool> fail_protect = false;
  // Fails only the protect call with this number (counting from 1, as
  // protect_calls does); 0 fails none.
  std::atomic<int> fail_protect_call = 0;
  std::atomic<bool> fail_unprotect = false;
};

// A protector that forwards to a PlainProtector owned by the test, so that the
// test can steer it after handing the store its own object.
class SteeredProtector final : public state::StateProtector {
 public:
  explicit SteeredProtector(PlainProtector& inner) : inner_(inner) {}
  std::expected<base::Bytes, platform::IoError> protect(base::ByteView plaintext) override {
    return inner_.protect(plaintext);
  }
  std::expected<base::SecretBytes, platform::IoError> unprotect(base::ByteView blob) override {
    return inner_.unprotect(blob);
  }

 private:
  PlainProtector& inner_;
};

class MemoryHostState {
 public:
  static constexpr std::uint64_t kStartSeconds = 1'700'000'000;

  explicit MemoryHostState(state::HostState initial = {})
      : handle_(state::share_host_state(state::HostStateStore(
            std::move(initial), dir_ / "host-state.bin",
            std::make_unique<SteeredProtector>(protector_), [this] { return seconds_.load(); }))) {}
  MemoryHostState(const MemoryHostState&) = delete;
  MemoryHostState& operator=(const MemoryHostState&) = delete;

  const state::HostStateHandle& handle() const { return handle_; }
  // Steers the saves: fail_protect makes every save fail, fail_protect_call
  // one chosen save.
  PlainProtector& protector() { return protector_; }
  // The Unix seconds the store's clock reads.
  void set_seconds(std::uint64_t seconds) { seconds_ = seconds; }
  // The file a save writes (plain JSON through the protector).
  std::filesystem::path file() const { return dir_ / "host-state.bin"; }
  // The record as the next start would read it from the file.
  std::expected<state::HostStateStore, platform::IoError> reload() const {
    return state::load_host_state(file(), std::make_unique<PlainProtector>());
  }

 private:
  TempDir dir_{"zentra-host-state-"};
  PlainProtector protector_;
  std::atomic<std::uint64_t> seconds_{kStartSeconds};
  state::HostStateHandle handle_;
};

}  // namespace zentra::testing
