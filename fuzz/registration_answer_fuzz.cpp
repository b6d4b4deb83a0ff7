// What the setup wizard makes of text it is handed during a registration:
// the enable body from the page, the account server's challenge answer and
// its registration answer. The first byte picks the reader. Nothing may
// crash; every error text and every text taken from an answer must be valid
// UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"
#include "setup/device_registration.hpp"
#include "setup/enable_request.hpp"

namespace {

using namespace zentra;

void require_utf8(std::string_view text) {
  if (!base::is_utf8(text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto request = setup::parse_enable_request(text);
      if (!request) {
        require_utf8(request.error().message());
      } else {
        require_utf8(request->host_name);
        require_utf8(request->pin.view());
      }
      break;
    }
    case 1: {
      auto nonce = setup::parse_registration_challenge(text);
      require_utf8(nonce ? *nonce : nonce.error().message());
      break;
    }
    default: {
      auto device = setup::parse_registered_device(text);
      if (!device) {
        require_utf8(device.error().message());
      } else {
        require_utf8(device->device_id);
        require_utf8(device->name.value_or(""));
        require_utf8(device->device_token.view());
        require_utf8(device->roster_key);
        require_utf8(device->roster_key_id);
      }
      break;
    }
  }
  return 0;
}
