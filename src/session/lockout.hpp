// The global PIN lock-out: the stored record shared by every viewer and
// transport, and the policy the sessions hand to the handshake. The host state
// stores the record; the handshake counts attempts against it.
#pragma once

#include <cstdint>

namespace zentra::session {

struct Lockout {
  // PIN attempts counted since the last successful PIN authentication.
  std::uint32_t failures = 0;
  // Unix seconds before which PIN attempts are refused; 0 when never locked.
  std::uint64_t locked_until = 0;
  bool operator==(const Lockout&) const = default;
};

struct LockoutPolicy {
  std::uint64_t base_secs;
  std::uint64_t max_secs;
  std::uint32_t free_attempts;
};

// The policy both viewer sessions use: five free attempts, then 30 s doubling
// up to an hour.
inline constexpr LockoutPolicy kViewerLockoutPolicy{30, 3600, 5};

}  // namespace zentra::session
