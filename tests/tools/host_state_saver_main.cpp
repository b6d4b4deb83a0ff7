// Test tool: changes the host state for ever the way a running host does (its
// PIN, then registrations, pairing grants, failed PIN attempts), each change
// saved through the state library, so that a test can kill it at any moment
// of a save. Before each record is protected and written, the SHA-256 of its
// plaintext goes to standard output as one hex line: whatever file the test
// finds after the kill must hold one of the announced records.
// Usage: host_state_saver DATA_DIR
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/bytes.hpp"
#include "crypto/sha256.hpp"
#include "platform/data_protection.hpp"
#include "session/pairing.hpp"
#include "state/host_state_store.hpp"
#include "state/state_protector.hpp"

namespace {

using namespace zentra;

constexpr int kArgCount = 2;
constexpr int kGrantsPerRound = 12;
constexpr int kFailuresPerRound = 3;
constexpr const char* kPin = "246810";

// The host's own protector, announcing each record before it is protected.
class AnnouncingProtector final : public state::StateProtector {
 public:
  explicit AnnouncingProtector(std::filesystem::path key_file) : inner_(std::move(key_file)) {}

  std::expected<base::Bytes, platform::IoError> protect(base::ByteView plaintext) override {
    // One write of a line shorter than the pipe's atomic size: a kill never
    // leaves half a line.
    const std::string line = base::to_hex(crypto::sha256(plaintext)) + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return std::unexpected(platform::IoError::other("announcing the record failed"));
    }
    return inner_.protect(plaintext);
  }
  std::expected<base::SecretBytes, platform::IoError> unprotect(base::ByteView blob) override {
    return inner_.unprotect(blob);
  }

 private:
  state::DpapiProtector inner_;
};

int fail(const std::string& what) {
  std::fprintf(stderr, "host_state_saver: %s\n", what.c_str());
  return 1;
}

// A registration of the same account each round (the PIN and the pairings
// stay), under a new device name.
state::Registration registration_for(std::uint64_t round) {
  return state::Registration{"https://api.example",
                             "device-1",
                             "account-1",
                             "Saver PC " + std::to_string(round),
                             base::SecretString("token"),
                             "cm9zdGVyLWtleQ==",
                             "key-1"};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != kArgCount) return fail("usage: DATA_DIR");
  const std::filesystem::path dir = argv[1];
  auto loaded = state::load_host_state(
      dir / state::kHostStateFile,
      std::make_unique<AnnouncingProtector>(dir / platform::kDataProtectionKeyFile));
  if (!loaded) return fail(loaded.error().message());
  state::HostStateStore& store = *loaded;
  if (auto proof = store.sign_device_registration("nonce", "account-1", "host"); !proof) {
    return fail(proof.error().message());
  }
  // The PIN only when there is none: its key derivation would otherwise take
  // most of each run, and the kills are meant to land in saves.
  if (!store.state().pin) {
    if (auto pin = store.set_pin(kPin); !pin) return fail(pin.error().message());
  }
  for (std::uint64_t round = 0;; ++round) {
    if (auto set = store.set_registration(registration_for(round)); !set) {
      return fail(set.error().message());
    }
    for (int grant = 0; grant < kGrantsPerRound; ++grant) {
      session::add_pairing(store.pairings(), "viewer-" + std::to_string(grant), "Laptop",
                           store.now());
      if (auto saved = store.persist(); !saved) return fail(saved.error().message());
    }
    for (int failure = 0; failure < kFailuresPerRound; ++failure) {
      ++store.lockout().failures;
      if (auto saved = store.persist(); !saved) return fail(saved.error().message());
    }
  }
}
