// The strict JSON reader on arbitrary text, for every record the host reads:
// server bodies, the host-state file and the signed roster. The first byte
// picks the record. Nothing may crash, and every record the host also writes
// must read back from its own output to the same value and the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_reader.hpp"
#include "state/host_state.hpp"
#include "state/server_records.hpp"
#include "state/signed_roster.hpp"

namespace {

using namespace zentra;

void check_host_state(std::string_view text) {
  auto state = state::parse_host_state(text);
  if (!state) return;
  const base::SecretBytes written = state::host_state_json(*state);
  auto again = state::parse_host_state(written.chars());
  if (!again || !(*again == *state)) std::abort();
  if (state::host_state_json(*again).chars() != written.chars()) std::abort();
}

void check_signed_roster(std::string_view text) {
  auto roster = state::read_signed_roster(text);
  if (!roster) return;
  const std::string written = state::signed_roster_serialize(*roster);
  auto again = state::read_signed_roster(written);
  if (!again || !(*again == *roster)) std::abort();
  // Checks on arbitrary envelopes must fail cleanly.
  constexpr std::string_view kSomeKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  (void)state::verify_signed_roster(kSomeKey, "user", *roster, 0);
}

void check_skip(std::string_view text) {
  base::JsonReader reader(text);
  if (reader.skip_value()) (void)reader.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  constexpr int kTargets = 8;
  switch (data[0] % kTargets) {
    case 0:
      check_host_state(text);
      break;
    case 1:
      check_signed_roster(text);
      break;
    case 2:
      (void)state::read_devices_response(text);
      break;
    case 3:
      (void)state::read_server_error_body(text);
      break;
    case 4:
      (void)state::read_et_grant(text);
      break;
    case 5:
      (void)state::read_ice(text);
      break;
    case 6:
      (void)base::parse_json<state::Roster>(text);
      break;
    default:
      check_skip(text);
      break;
  }
  return 0;
}
