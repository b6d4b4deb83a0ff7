#include "state/host_state_store.hpp"

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"

namespace zentra::state {
namespace {

using platform::IoError;

void forget_pin_pairings_and_lockout(HostState& state) {
  state.pin.reset();
  state.pairings.items.clear();
  state.lockout = session::Lockout{};
}

}  // namespace

std::uint64_t unix_now_secs() {
  return base::unix_seconds_now();
}

HostStateStore::HostStateStore(HostState state, std::filesystem::path path,
                               std::unique_ptr<StateProtector> protector, UnixClock clock)
    : state_(std::move(state)),
      path_(std::move(path)),
      protector_(std::move(protector)),
      clock_(std::move(clock)) {}

std::expected<void, IoError> HostStateStore::save() {
  return save_host_state(path_, *protector_, state_);
}

std::expected<void, base::TextError> HostStateStore::persist() {
  if (auto saved = save(); !saved) return std::unexpected(base::TextError(saved.error().message()));
  return {};
}

std::expected<HostStateStore, IoError> load_host_state(const std::filesystem::path& path,
                                                       std::unique_ptr<StateProtector> protector) {
  auto state = read_host_state(path, *protector);
  if (!state) return std::unexpected(state.error());
  return HostStateStore(std::move(*state), path, std::move(protector), unix_now_secs);
}

std::expected<crypto::Ed25519SigningKey, IoError> HostStateStore::device_signing_key() {
  if (state_.device_seed) return crypto::Ed25519SigningKey(state_.device_seed->view());
  DeviceSeed seed;
  base::fill_random(seed.span());
  crypto::Ed25519SigningKey key(seed.view());
  state_.device_seed = std::move(seed);
  if (auto saved = save(); !saved) return std::unexpected(saved.error());
  return key;
}

std::expected<RegistrationProof, IoError> HostStateStore::sign_device_registration(
    std::string_view nonce, std::string_view user_sub, std::string_view kind) {
  auto key = device_signing_key();
  if (!key) return std::unexpected(key.error());
  RegistrationProof proof;
  proof.public_key = base::encode_base64(key->public_key());
  std::string message(kRegistrationProofLabel);
  for (std::string_view part : {nonce, user_sub, kind, std::string_view(proof.public_key)}) {
    message += '\n';
    message += part;
  }
  proof.signature = base::encode_base64(key->sign(base::as_bytes(message)));
  return proof;
}

std::expected<void, IoError> HostStateStore::set_registration(Registration registration) {
  // The record is JSON, which the next start reads strictly: a text that is
  // not UTF-8 (a host name with byte 0xFF) would save and then refuse to load.
  if (!base::is_utf8(registration.device_token.view())) {
    return std::unexpected(IoError::invalid_data("device token is not valid UTF-8"));
  }
  for (std::string* text :
       {&registration.server_url, &registration.device_id, &registration.user_sub,
        &registration.name, &registration.roster_key, &registration.roster_key_id}) {
    *text = base::to_utf8_lossy(*text);
  }
  if (state_.registration && state_.registration->user_sub != registration.user_sub) {
    forget_pin_pairings_and_lockout(state_);
  }
  state_.registration = std::move(registration);
  return save();
}

std::string SetPinError::message() const {
  if (const auto* pin = pin_error()) return pin->message();
  return "saving host state: " + save_error()->message();
}

std::expected<void, SetPinError> HostStateStore::set_pin(std::string_view pin) {
  auto verifier = session::create_pin_verifier(pin);
  if (!verifier) return std::unexpected(SetPinError::pin(verifier.error()));
  return set_pin_verifier(std::move(*verifier));
}

std::expected<void, SetPinError> HostStateStore::set_pin_verifier(session::PinVerifier verifier) {
  forget_pin_pairings_and_lockout(state_);
  state_.pin = std::move(verifier);
  if (auto saved = save(); !saved) return std::unexpected(SetPinError::save(saved.error()));
  return {};
}

std::expected<void, IoError> HostStateStore::clear_registration() {
  state_.registration.reset();
  forget_pin_pairings_and_lockout(state_);
  state_.device_seed.reset();
  return save();
}

std::expected<void, IoError> HostStateStore::set_lan_direct(bool enabled) {
  state_.lan_direct = enabled;
  return save();
}

}  // namespace zentra::state
