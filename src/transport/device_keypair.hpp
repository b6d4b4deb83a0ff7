// The device's Ed25519 key pair as the QUIC listeners present it: the stored
// 32-byte seed and its public key. The network service makes one per cycle
// and hands it to both endpoint binders.
#pragma once

#include "crypto/ed25519.hpp"

namespace zentra::transport {

using PublicKey = crypto::Ed25519PublicKey;

struct DeviceKeypair {
  crypto::Ed25519Seed seed;
  // `public` in the record's own words; a keyword in C++.
  PublicKey public_key{};

  DeviceKeypair clone() const { return {seed.clone(), public_key}; }
};

// The key pair of `seed`: its public key derived by Ed25519.
DeviceKeypair device_keypair_from_seed(const crypto::Ed25519Seed& seed);

}  // namespace zentra::transport
