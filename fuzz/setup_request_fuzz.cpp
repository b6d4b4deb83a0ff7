// The setup server's request handling on arbitrary bytes: the lossy text
// conversion, the request split, the header lookup, the size judgement of the
// reader, the Host/Origin guard and the query map. Nothing may crash; the
// parts must be views into the text; every query value must be valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "setup/query.hpp"
#include "setup/request_guard.hpp"
#include "setup/request_reader.hpp"
#include "setup/setup_request.hpp"

namespace {

using namespace zentra;

constexpr std::uint16_t kPort = 51234;

bool inside(std::string_view part, std::string_view text) {
  return part.empty() ||
         (part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)setup::complete_request_size(bytes);

  const std::string text = base::to_utf8_lossy(bytes);
  if (!base::is_utf8(text)) std::abort();
  const setup::SetupRequest request = setup::parse_setup_request(text);
  for (std::string_view part :
       {request.method, request.path, request.query, request.headers, request.body}) {
    if (part.data() != nullptr && !inside(part, text) && part != "/") std::abort();
  }
  (void)setup::header_values(request.headers, "Host");
  (void)setup::request_allowed(request, kPort);

  for (const auto& [key, value] : setup::parse_query(request.query)) {
    if (!base::is_utf8(value)) std::abort();
  }
  for (const auto& [key, value] : setup::parse_query(bytes)) {
    if (!base::is_utf8(value)) std::abort();
  }
  return 0;
}
