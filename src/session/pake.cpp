#include "session/pake.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/random.hpp"
#include "base/secret.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/hmac.hpp"
#include "crypto/sha256.hpp"

namespace zentra::session {
namespace {

constexpr std::string_view kViewerIdentityPrefix = "zentra/v1/viewer";
constexpr std::string_view kHostIdentityPrefix = "zentra/v1/host/";
constexpr std::uint8_t kIdentitySeparator = 0x2F;
constexpr std::string_view kPasswordInfo = "SPAKE2 pw";
constexpr std::string_view kConfirmViewerLabel = "zentra/v1 confirm viewer";
constexpr std::string_view kConfirmHostLabel = "zentra/v1 confirm host";
constexpr std::string_view kSessionLabel = "zentra/v1 session";

// The password scalar is read from this many HKDF bytes so that reducing it
// modulo the group order leaves no noticeable bias.
constexpr std::size_t kPasswordScalarInput = 48;
constexpr std::size_t kWideScalar = crypto_core_ed25519_NONREDUCEDSCALARBYTES;

[[noreturn]] void sodium_failure() {
  std::fprintf(stderr, "fatal: libsodium could not be initialised\n");
  std::abort();
}

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) sodium_failure();
}

base::Bytes identity(std::string_view prefix, std::uint8_t method, const ChannelBinding& binding,
                     bool separator_after_prefix) {
  base::Bytes out(prefix.begin(), prefix.end());
  if (separator_after_prefix) out.push_back(kIdentitySeparator);
  out.push_back(method);
  out.push_back(kIdentitySeparator);
  out.insert(out.end(), binding.begin(), binding.end());
  return out;
}

// HKDF-SHA256(password, info "SPAKE2 pw") to 48 bytes, read big-endian, mod l.
SpakeScalar password_scalar(SpakePassword password) {
  base::SecretArray<kPasswordScalarInput> expanded;
  crypto::hkdf_sha256({}, password, base::as_bytes(kPasswordInfo), expanded.span());
  base::SecretArray<kWideScalar> little_endian;
  std::reverse_copy(expanded.view().begin(), expanded.view().end(), little_endian.data());
  SpakeScalar out;
  crypto_core_ed25519_scalar_reduce(out.data(), little_endian.data());
  return out;
}

bool is_zero(std::span<const std::uint8_t> bytes) {
  return sodium_is_zero(bytes.data(), bytes.size()) == 1;
}

// x·B + p·blind for a fresh random x (redrawn in the negligible case x = 0).
SpakeElement blinded_element(SpakeScalar& x, const SpakeScalar& p, const SpakeElement& blind) {
  SpakeElement xb{};
  for (;;) {
    base::SecretArray<kWideScalar> wide;
    base::fill_random(wide.span());
    crypto_core_ed25519_scalar_reduce(x.data(), wide.data());
    if (crypto_scalarmult_ed25519_base_noclamp(xb.data(), x.data()) == 0) break;
  }
  // p = 0 would make p·blind the neutral element, which leaves x·B unchanged.
  if (is_zero(p.view())) return xb;
  SpakeElement pb{};
  SpakeElement sum{};
  if (crypto_scalarmult_ed25519_noclamp(pb.data(), p.data(), blind.data()) != 0 ||
      crypto_core_ed25519_add(sum.data(), xb.data(), pb.data()) != 0) {
    // The blinding elements are fixed prime-order points; this cannot fail.
    sodium_failure();
  }
  return sum;
}

}  // namespace

const SpakeElement kSpakeM = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f,
                              0x8c, 0x78, 0x54, 0x96, 0x3b, 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6,
                              0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
const SpakeElement kSpakeN = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72,
                              0xea, 0xf9, 0xc3, 0xc6, 0x32, 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65,
                              0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

std::string PakeError::message() const {
  switch (kind_) {
    case Kind::Malformed:
      return "malformed SPAKE2 message";
    case Kind::ConfirmationFailed:
      return "key confirmation failed (wrong secret or tampered channel)";
  }
  return {};
}

base::Bytes viewer_identity(std::uint8_t method, const ChannelBinding& binding) {
  return identity(kViewerIdentityPrefix, method, binding, true);
}

base::Bytes host_identity(std::uint8_t method, const ChannelBinding& binding) {
  return identity(kHostIdentityPrefix, method, binding, false);
}

SpakeStart spake_start(bool is_host, std::uint8_t method, SpakePassword password,
                       const ChannelBinding& binding) {
  ensure_sodium();
  SpakeStart start;
  SpakeState& s = start.state;
  s.is_host = is_host;
  s.side = is_host ? kSideB : kSideA;
  s.id_a = viewer_identity(method, binding);
  s.id_b = host_identity(method, binding);
  s.password = base::SecretArray<kSpakePasswordSize>(password);
  s.p = password_scalar(password);
  s.own_element = blinded_element(s.x, s.p, is_host ? kSpakeN : kSpakeM);
  start.message[0] = s.side;
  std::ranges::copy(s.own_element, start.message.begin() + 1);
  return start;
}

std::expected<SpakeKeys, PakeError> spake_finish(SpakeState state, base::ByteView peer_message) {
  ensure_sodium();
  const std::uint8_t peer_side = state.is_host ? kSideA : kSideB;
  if (peer_message.size() != kSpakeMessageSize || peer_message[0] != peer_side) {
    return std::unexpected(PakeError::malformed());
  }
  SpakeElement peer{};
  std::ranges::copy(peer_message.subspan(1), peer.begin());
  // Only canonical encodings of prime-order points (not the neutral element,
  // not small-order or mixed points) are group elements here.
  if (crypto_core_ed25519_is_valid_point(peer.data()) != 1) {
    return std::unexpected(PakeError::malformed());
  }

  // K = x·(peer − p·peer_blind)
  const SpakeElement& peer_blind = state.is_host ? kSpakeM : kSpakeN;
  base::SecretArray<kSpakeElementSize> unblinded;
  base::SecretArray<kSpakeElementSize> k;
  if (is_zero(state.p.view())) {
    std::ranges::copy(peer, unblinded.data());
  } else {
    base::SecretArray<kSpakeElementSize> pb;
    if (crypto_scalarmult_ed25519_noclamp(pb.data(), state.p.data(), peer_blind.data()) != 0 ||
        crypto_core_ed25519_sub(unblinded.data(), peer.data(), pb.data()) != 0) {
      return std::unexpected(PakeError::malformed());
    }
  }
  // Fails when the peer's element cancels the blinding exactly (K would be
  // the neutral element), which no honest peer produces.
  if (crypto_scalarmult_ed25519_noclamp(k.data(), state.x.data(), unblinded.data()) != 0) {
    return std::unexpected(PakeError::malformed());
  }

  const SpakeElement& element_a = state.is_host ? peer : state.own_element;
  const SpakeElement& element_b = state.is_host ? state.own_element : peer;
  base::SecretArray<crypto::kSha256Size> password_hash;
  crypto::Sha256().update(state.password.view()).finish(password_hash.span());
  base::SecretArray<crypto::kSha256Size> exchange_key;
  crypto::Sha256()
      .update(password_hash.view())
      .update(crypto::sha256(state.id_a))
      .update(crypto::sha256(state.id_b))
      .update(element_a)
      .update(element_b)
      .update(k.view())
      .finish(exchange_key.span());
  auto viewer_tag = crypto::hmac_sha256(exchange_key.view(), base::as_bytes(kConfirmViewerLabel));
  auto host_tag = crypto::hmac_sha256(exchange_key.view(), base::as_bytes(kConfirmHostLabel));
  SpakeKeys keys;
  keys.session_key = crypto::hmac_sha256(exchange_key.view(), base::as_bytes(kSessionLabel));
  keys.own_tag = state.is_host ? std::move(host_tag) : std::move(viewer_tag);
  keys.peer_tag = state.is_host ? std::move(viewer_tag) : std::move(host_tag);
  return keys;
}

std::expected<void, PakeError> tags_equal(const SpakeKeys& keys, base::ByteView received) {
  if (!base::equal_in_constant_time(keys.peer_tag.view(), received)) {
    return std::unexpected(PakeError::confirmation_failed());
  }
  return {};
}

}  // namespace zentra::session
