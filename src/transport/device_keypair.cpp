#include "transport/device_keypair.hpp"

namespace zentra::transport {

DeviceKeypair device_keypair_from_seed(const crypto::Ed25519Seed& seed) {
  return {seed.clone(), crypto::ed25519_public_key(seed.view())};
}

}  // namespace zentra::transport
