// Test tool: writes a registered host-state.bin (device seed, registration,
// PIN) into a data folder through the state library, so end-to-end tests can
// start a registered host without the setup wizard.
// Usage: write_host_state DATA_DIR SERVER_URL DEVICE_ID USER_SUB DEVICE_TOKEN ROSTER_KEY PIN [lan]
#include <cstdio>
#include <memory>
#include <string>

#include "base/secret.hpp"
#include "platform/data_protection.hpp"
#include "state/host_state_store.hpp"
#include "state/state_protector.hpp"

namespace {
constexpr int kArgCount = 8;
constexpr int kArgCountWithLan = 9;

int fail(const std::string& what) {
  std::fprintf(stderr, "write_host_state: %s\n", what.c_str());
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace zentra;
  if (argc != kArgCount && argc != kArgCountWithLan) {
    return fail("usage: DATA_DIR SERVER_URL DEVICE_ID USER_SUB DEVICE_TOKEN ROSTER_KEY PIN [lan]");
  }
  const std::filesystem::path dir = argv[1];
  auto loaded = state::load_host_state(
      dir / "host-state.bin",
      std::make_unique<state::DpapiProtector>(dir / platform::kDataProtectionKeyFile));
  if (!loaded) return fail(loaded.error().message());
  state::HostStateStore& store = *loaded;
  if (auto key = store.device_signing_key(); !key) return fail(key.error().message());
  state::Registration registration;
  registration.server_url = argv[2];
  registration.device_id = argv[3];
  registration.user_sub = argv[4];
  registration.name = argv[3];
  registration.device_token = base::SecretString(argv[5]);
  registration.roster_key = argv[6];
  registration.roster_key_id = "key-1";
  if (auto set = store.set_registration(std::move(registration)); !set)
    return fail(set.error().message());
  if (auto pin = store.set_pin(argv[7]); !pin) return fail(pin.error().message());
  const bool lan_direct = argc == kArgCountWithLan && std::string(argv[8]) == "lan";
  if (auto saved = store.set_lan_direct(lan_direct); !saved) return fail(saved.error().message());
  return 0;
}
