#include "state/host_state_store.hpp"

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/random.hpp"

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
    : state(std::move(state)),
      path(std::move(path)),
      protector(std::move(protector)),
      clock(std::move(clock)) {}

std::expected<void, IoError> HostStateStore::save() {
  return save_host_state(path, *protector, state);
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

std::expected<crypto::Ed25519SigningKey, IoError> device_signing_key(HostStateStore& store) {
  if (store.state.device_seed) return crypto::Ed25519SigningKey(store.state.device_seed->view());
  DeviceSeed seed;
  base::fill_random(seed.span());
  crypto::Ed25519SigningKey key(seed.view());
  store.state.device_seed = std::move(seed);
  if (auto saved = store.save(); !saved) return std::unexpected(saved.error());
  return key;
}

std::expected<RegistrationProof, IoError> sign_device_registration(HostStateStore& store,
                                                                   std::string_view nonce,
                                                                   std::string_view user_sub,
                                                                   std::string_view kind) {
  auto key = device_signing_key(store);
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

std::expected<void, IoError> set_registration(HostStateStore& store, Registration registration) {
  HostState& state = store.state;
  if (state.registration && state.registration->user_sub != registration.user_sub) {
    forget_pin_pairings_and_lockout(state);
  }
  state.registration = std::move(registration);
  return store.save();
}

std::string SetPinError::message() const {
  if (const auto* pin = pin_error()) return pin->message();
  return "saving host state: " + save_error()->message();
}

std::expected<void, SetPinError> set_pin(HostStateStore& store, std::string_view pin) {
  auto verifier = session::create_pin_verifier(pin);
  if (!verifier) return std::unexpected(SetPinError::pin(verifier.error()));
  HostState& state = store.state;
  forget_pin_pairings_and_lockout(state);
  state.pin = std::move(*verifier);
  if (auto saved = store.save(); !saved) return std::unexpected(SetPinError::save(saved.error()));
  return {};
}

std::expected<void, IoError> clear_registration(HostStateStore& store) {
  HostState& state = store.state;
  state.registration.reset();
  forget_pin_pairings_and_lockout(state);
  state.device_seed.reset();
  return store.save();
}

}  // namespace zentra::state
