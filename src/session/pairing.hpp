// Paired viewers: a random id and key handed to a viewer once after a PIN
// session, so that it can later authenticate without the PIN. The host state
// stores the list; the handshake finds and touches entries, the pairing grant
// adds them and the viewer directory prunes them. Also the cleaners applied to
// viewer-supplied texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/secret.hpp"

namespace zentra::session {

inline constexpr std::size_t kPairingIdSize = 16;
inline constexpr std::size_t kPairingKeySize = 32;
inline constexpr std::size_t kMaxPairings = 32;
inline constexpr std::size_t kPairingLabelLimit = 64;

using PairingId = base::ByteArray<kPairingIdSize>;
using PairingKey = base::SecretArray<kPairingKeySize>;

// One paired viewer. Move-only; `key` is wiped whenever a record is dropped.
struct Pairing {
  PairingId id{};
  PairingKey key;
  std::string viewer_device_id;
  std::string label;
  std::uint64_t created = 0;
  std::uint64_t last_used = 0;

  Pairing clone() const {
    return Pairing{id, key.clone(), viewer_device_id, label, created, last_used};
  }
  bool operator==(const Pairing&) const = default;
};

// The ordered list of pairings; list order breaks every tie.
struct Pairings {
  std::vector<Pairing> items;

  Pairings clone() const {
    Pairings out;
    out.items.reserve(items.size());
    for (const Pairing& p : items)
      out.items.push_back(p.clone());
    return out;
  }
  bool operator==(const Pairings&) const = default;
};

// The key of the first pairing with this id and device id; nothing for an id
// that is not 16 bytes long.
std::optional<PairingKey> find_pairing(const Pairings& pairings, base::ByteView id,
                                       std::string_view viewer_device_id);

// Sets `last_used` of the first pairing with this id.
void touch_pairing(Pairings& pairings, base::ByteView id, std::uint64_t now);

// Replaces the device's pairings by a new random one at the end of the list,
// evicting the least recently used entry when the list is full; returns a copy.
Pairing add_pairing(Pairings& pairings, std::string_view viewer_device_id, std::string_view label,
                    std::uint64_t now);

void remove_pairing(Pairings& pairings, base::ByteView id);
void remove_device_pairings(Pairings& pairings, std::string_view viewer_device_id);
// Keeps only the pairings of the given devices.
void prune_pairings(Pairings& pairings, std::span<const std::string> viewer_device_ids);

// Drops control, zero-width and bidirectional formatting characters and keeps
// at most `limit` of the others.
std::string sanitize_label(std::string_view text, std::size_t limit);
// Drops only control characters and keeps at most `limit` of the others.
std::string sanitize_display_name(std::string_view text, std::size_t limit);
// The first `limit` characters.
std::string truncate_chars(std::string_view text, std::size_t limit);

}  // namespace zentra::session
