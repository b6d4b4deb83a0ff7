// The host-state tests' names for the shared test doubles of tests/support:
// the temporary folder, the protectors that pass bytes through or fail on
// demand, and libsodium keys.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "state/state_protector.hpp"
#include "support/memory_host_state.hpp"
#include "support/sodium_key.hpp"
#include "support/temp_dir.hpp"

namespace zentra::state::testing {

namespace fs = std::filesystem;

using zentra::testing::PlainProtector;
using zentra::testing::read_text;
using zentra::testing::sodium_verifies;
using zentra::testing::SodiumKey;
using zentra::testing::SteeredProtector;
using zentra::testing::TempDir;
using zentra::testing::write_text;

}  // namespace zentra::state::testing
