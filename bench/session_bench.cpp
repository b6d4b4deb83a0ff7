// Cost of viewer authentication: one whole PIN handshake including the
// viewer's Argon2id derivation with the default parameters, the same without
// the derivation, and one pairing handshake. Both sides of the key exchange
// run here; saves go to an in-memory environment.
#include <benchmark/benchmark.h>

#include "session/handshake.hpp"
#include "unit/session/handshake_fixture.hpp"

namespace {

using namespace zentra;
using namespace zentra::session;
using namespace zentra::session::testing;

constexpr char kPin[] = "482915";

// Hello, key exchange and confirmation; fails the benchmark unless the viewer
// ends authenticated.
void authenticate(benchmark::State& state, HandshakeConfig config, FakeEnv& env,
                  proto::Envelope first, const base::SecretArray<32>& password) {
  HostHandshake hs(std::move(config));
  Exchange ex = run_exchange(hs, env, std::move(first), password);
  if (outcome_as<HandshakeOutcome::Authenticated>(ex.last()) == nullptr) {
    state.SkipWithError("handshake did not authenticate");
  }
  benchmark::DoNotOptimize(ex);
}

HandshakeConfig config_with(const PinVerifier& verifier) {
  HandshakeConfig config = quic_config();
  config.pin_verifier = verifier.clone();
  return config;
}

void BM_PinHandshakeWithArgon2id(benchmark::State& state) {
  auto verifier = create_pin_verifier(kPin);
  FakeEnv env;
  for (auto _ : state) {
    // The viewer derives w from the typed PIN with the parameters of HelloAck.
    auto w = derive_pin_secret(kPin, verifier->salt, verifier->params);
    authenticate(state, config_with(*verifier), env, pin_hello(), *w);
  }
}
BENCHMARK(BM_PinHandshakeWithArgon2id)->Unit(benchmark::kMillisecond);

void BM_PinHandshakeWithoutArgon2id(benchmark::State& state) {
  auto verifier = create_pin_verifier(kPin);
  FakeEnv env;
  for (auto _ : state)
    authenticate(state, config_with(*verifier), env, pin_hello(), verifier->w);
}
BENCHMARK(BM_PinHandshakeWithoutArgon2id)->Unit(benchmark::kMicrosecond);

void BM_PairingHandshake(benchmark::State& state) {
  FakeEnv env;
  const proto::Envelope grant =
      grant_pairing(proto::AuthMethod::Pin, kViewerId, "bench", env).reply;
  const auto& g = *std::get<proto::AuthMessage>(grant.msg).pairing_grant();
  base::ByteArray<32> key;
  std::copy(g.pairing_key.view().begin(), g.pairing_key.view().end(), key.begin());
  const base::SecretArray<32> password(key);
  for (auto _ : state) {
    authenticate(state, quic_config(), env,
                 hello(proto::SessionKind::SameAccount, {1, 2}, kViewerId, g.pairing_id), password);
  }
}
BENCHMARK(BM_PairingHandshake)->Unit(benchmark::kMicrosecond);

void BM_Argon2idDefault(benchmark::State& state) {
  const PinSalt salt{};
  for (auto _ : state)
    benchmark::DoNotOptimize(derive_pin_secret(kPin, salt, kDefaultKdfParams));
}
BENCHMARK(BM_Argon2idDefault)->Unit(benchmark::kMillisecond);

}  // namespace
