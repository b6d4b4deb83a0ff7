// Test tool: changes the host state for ever the way a running host does (its
// PIN, then registrations, pairing grants, failed PIN attempts), each change
// saved through the state library, so that a test can kill it at any moment
// of a save. It announces each step of a save on standard output, one line
// each: "record HEX" (the SHA-256 of the plaintext) before the record is
// protected and written, "written N" once the N-th save's temporary file is
// complete (before its rename) and "renamed N" once it has replaced the file.
// Whatever file the test finds after a kill must hold an announced record.
// With STEP (written or renamed) and N, it stops for good right after that
// announcement of the N-th save, so that a test kills it exactly there.
// Usage: host_state_saver DATA_DIR [STEP N]
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "crypto/sha256.hpp"
#include "platform/data_protection.hpp"
#include "session/pairing.hpp"
#include "state/host_state_store.hpp"
#include "state/state_protector.hpp"

namespace {

using namespace zentra;

constexpr int kPlainArgCount = 2;
constexpr int kStopArgCount = 4;
constexpr int kGrantsPerRound = 12;
constexpr int kFailuresPerRound = 3;
constexpr const char* kPin = "246810";
constexpr std::string_view kWrittenStep = "written";
constexpr std::string_view kRenamedStep = "renamed";

// Where the saver stops, when it was told to.
struct StopPoint {
  std::string_view step;
  unsigned long save = 0;
};
std::optional<StopPoint> stop_point;
unsigned long saves_begun = 0;

// One write of a line shorter than the pipe's atomic size: a kill never
// leaves half a line.
bool announce(const std::string& line) {
  const std::string text = line + "\n";
  return ::write(STDOUT_FILENO, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Announces a step of the current save, and stays there for good when it is
// the stop point: the test's kill then lands right after it.
void reach(std::string_view step) {
  announce(std::string(step) + " " + std::to_string(saves_begun));
  if (stop_point && stop_point->step == step && stop_point->save == saves_begun) {
    for (;;)
      ::pause();
  }
}

// The host's own protector, announcing each record before it is protected.
class AnnouncingProtector final : public state::StateProtector {
 public:
  explicit AnnouncingProtector(std::filesystem::path key_file) : inner_(std::move(key_file)) {}

  std::expected<base::Bytes, platform::IoError> protect(base::ByteView plaintext) override {
    if (!announce("record " + base::to_hex(crypto::sha256(plaintext)))) {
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

std::optional<StopPoint> parse_stop(std::string_view step, std::string_view save) {
  StopPoint stop{.step = step};
  const auto [end, error] = std::from_chars(save.data(), save.data() + save.size(), stop.save);
  if (error != std::errc{} || end != save.data() + save.size() || stop.save == 0) return {};
  if (step != kWrittenStep && step != kRenamedStep) return {};
  return stop;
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

// The rename that ends every save of the state file, seen through the
// linker's --wrap (this tool's link only): the host's save path stays as it is.
extern "C" int __real_rename(const char* from, const char* to);
extern "C" int __wrap_rename(const char* from, const char* to) {
  const bool state_file = std::filesystem::path(to).filename() == state::kHostStateFile;
  if (state_file) {
    ++saves_begun;
    reach(kWrittenStep);
  }
  const int result = __real_rename(from, to);
  if (state_file && result == 0) reach(kRenamedStep);
  return result;
}

int main(int argc, char** argv) {
  if (argc != kPlainArgCount && argc != kStopArgCount) return fail("usage: DATA_DIR [STEP N]");
  const std::filesystem::path dir = argv[1];
  if (argc == kStopArgCount) {
    stop_point = parse_stop(argv[2], argv[3]);
    if (!stop_point) return fail("STEP is written or renamed, N a save from 1 on");
  }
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
