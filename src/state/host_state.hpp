// The host's persisted record: device key seed, registration, PIN verifier,
// lock-out, pairings and the LAN switch, stored as compact JSON protected by
// the StateProtector in `host-state.bin`. `read_host_state` and
// `save_host_state` are the only ways in and out of the file; the
// HostStateStore owns the record in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_reader.hpp"
#include "base/secret.hpp"
#include "crypto/ed25519.hpp"
#include "platform/io_error.hpp"
#include "session/lockout.hpp"
#include "session/pairing.hpp"
#include "session/pin.hpp"
#include "state/state_protector.hpp"

namespace zentra::state {

inline constexpr const char* kHostStateFile = "host-state.bin";
inline constexpr std::uint32_t kHostStateVersion = 1;
// The record takes a few kilobytes (at most 32 pairings); a larger file is
// refused before it is read, so a damaged or planted one cannot exhaust memory.
inline constexpr std::size_t kMaxHostStateFileSize = 1024 * 1024;
inline constexpr std::size_t kDeviceSeedSize = crypto::kEd25519SeedSize;

// The device's Ed25519 seed.
using DeviceSeed = crypto::Ed25519Seed;

// The host's registration at the account server. Move-only because of the
// device token; `clone()` makes the explicit copy a network cycle needs.
struct Registration {
  std::string server_url;
  std::string device_id;
  std::string user_sub;
  std::string name;
  base::SecretString device_token;
  std::string roster_key;
  std::string roster_key_id;

  Registration clone() const {
    return Registration{server_url,           device_id,  user_sub,     name,
                        device_token.clone(), roster_key, roster_key_id};
  }
  bool operator==(const Registration&) const = default;
};

// Secrets (seed, token, verifier output, pairing keys) wipe themselves when
// the record or a part of it is dropped.
struct HostState {
  std::uint32_t version = kHostStateVersion;
  std::optional<DeviceSeed> device_seed;
  std::optional<Registration> registration;
  std::optional<session::PinVerifier> pin;
  session::Lockout lockout;
  session::Pairings pairings;
  bool lan_direct = false;

  bool operator==(const HostState&) const = default;
};

// The compact JSON text of the record, in a buffer that wipes itself.
base::SecretBytes host_state_json(const HostState& state);

// The record from its JSON text, under the strict reading rules (the version
// is not judged here).
std::expected<HostState, base::JsonError> parse_host_state(std::string_view text);

// `path` with its extension replaced by "tmp": `host-state.tmp`.
std::filesystem::path host_state_temp_path(const std::filesystem::path& path);

// A new record when the file does not exist (nothing is written); otherwise
// the unprotected, parsed record of version 1. Every other outcome is an
// error and leaves the file exactly as it was; a file above
// kMaxHostStateFileSize is refused unread.
std::expected<HostState, platform::IoError> read_host_state(const std::filesystem::path& path,
                                                            StateProtector& protector);

// Protects the record and replaces the file through `host-state.tmp`. On any
// failure the previous file is intact.
std::expected<void, platform::IoError> save_host_state(const std::filesystem::path& path,
                                                       StateProtector& protector,
                                                       const HostState& state);

}  // namespace zentra::state
