// What the host makes of the account server's and the settings' text: an
// answer's error body (any status, any bytes), a signalling ticket body, and
// a URL as the HTTP client splits it. The first byte picks the reader.
// Nothing may crash; every error text must be valid UTF-8, and a split URL
// must give a request target and a Host header without line breaks.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"
#include "cloud/api_response.hpp"
#include "cloud/signal_ticket.hpp"
#include "http/url.hpp"

namespace {

using namespace zentra;

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

void check_error_body(std::string_view data) {
  if (data.size() < 2) return;
  const auto status = static_cast<std::uint16_t>((static_cast<unsigned char>(data[0]) << 8) |
                                                 static_cast<unsigned char>(data[1]));
  const cloud::ServerApiError error = cloud::error_from_answer(status, data.substr(2));
  if (!base::is_utf8(error.message())) std::abort();
  (void)error.debug();
}

void check_url(std::string_view data) {
  auto parts = http::split_url(data);
  if (!parts) return;
  if (parts->target.empty() || parts->target[0] != '/') std::abort();
  if (has_line_break(parts->target) || has_line_break(parts->host_header)) std::abort();
  if (parts->host.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      check_error_body(text);
      break;
    case 1:
      (void)cloud::read_signal_ticket(text);
      break;
    default:
      check_url(text);
      break;
  }
  return 0;
}
