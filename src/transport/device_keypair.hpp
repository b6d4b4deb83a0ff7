// The device's Ed25519 key pair as the QUIC listeners present it: the stored
// 32-byte seed and its public key. The network service makes one per cycle
// and hands it to both endpoint binders.
#pragma once

#include <cstddef>

#include "base/bytes.hpp"
#include "base/secret.hpp"

namespace zentra::transport {

inline constexpr std::size_t kEd25519KeySize = 32;
using PublicKey = base::ByteArray<kEd25519KeySize>;

struct DeviceKeypair {
  base::SecretArray<kEd25519KeySize> seed;
  // `public` in the record's own words; a keyword in C++.
  PublicKey public_key{};

  DeviceKeypair clone() const { return {seed.clone(), public_key}; }
};

// The key pair of `seed`: its public key derived by Ed25519.
DeviceKeypair device_keypair_from_seed(const base::SecretArray<kEd25519KeySize>& seed);

}  // namespace zentra::transport
