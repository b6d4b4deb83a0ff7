// The sign-in state of the setup wizard, kept only in memory (the user is
// signed out when the process ends). One per process, inside the
// SetupContext behind its own mutex; the sign-in routes write it, the status
// route and the registration read it. Tokens, the PKCE verifier and the
// proof key are secrets and wipe themselves.
#pragma once

#include <optional>
#include <string>

#include "base/secret.hpp"
#include "crypto/ed25519.hpp"

namespace zentra::setup {

struct LoginSession {
  // The sign-in in progress: set by /auth/start, taken out (all three) when a
  // callback carrying the state is accepted, so that a state works once.
  std::optional<base::SecretString> pkce_verifier;
  std::optional<base::SecretString> oauth_state;
  std::optional<crypto::Ed25519Seed> dpop_key;
  // The last successful sign-in; present access_token means signed in.
  std::optional<base::SecretString> access_token;
  std::optional<std::string> user_sub;
  std::optional<std::string> display_name;
};

}  // namespace zentra::setup
