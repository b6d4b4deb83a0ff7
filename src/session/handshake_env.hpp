// What the viewer handshake needs from its host: the clock, the stored lock-out
// record, the stored pairings and a way to save them. The host-state store
// implements it; the caller holds the store's lock for a whole step, so the
// references stay valid and unshared between the calls of one step.
#pragma once

#include <cstdint>
#include <expected>

#include "base/error.hpp"
#include "session/lockout.hpp"
#include "session/pairing.hpp"

namespace zentra::session {

class HandshakeEnv {
 public:
  virtual ~HandshakeEnv() = default;
  // Current Unix time in whole seconds.
  virtual std::uint64_t now() = 0;
  virtual Lockout& lockout() = 0;
  virtual Pairings& pairings() = 0;
  // Saves the stored state with every change made through lockout() and
  // pairings(); the error's text is the storage failure.
  virtual std::expected<void, base::TextError> persist() = 0;
};

}  // namespace zentra::session
