// A HandshakeEnv that keeps the lock-out and pairings in memory and saves
// nothing, for tests that drive the real handshake without a host state.
#pragma once

#include <cstdint>

#include "session/handshake_env.hpp"

namespace zentra::testing {

class MemoryHandshakeEnv final : public session::HandshakeEnv {
 public:
  static constexpr std::uint64_t kNow = 1'000'000;
  std::uint64_t now() override { return kNow; }
  session::Lockout& lockout() override { return lockout_; }
  session::Pairings& pairings() override { return pairings_; }
  std::expected<void, base::TextError> persist() override { return {}; }

 private:
  session::Lockout lockout_;
  session::Pairings pairings_;
};

}  // namespace zentra::testing
