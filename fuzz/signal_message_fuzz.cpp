// The signalling message reader on arbitrary frame text. Nothing may crash; a
// message that reads keeps "data" as one valid JSON value, and the reply built
// for it is valid JSON.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_reader.hpp"
#include "cloud/outbound.hpp"
#include "cloud/signal_reply.hpp"

namespace {

using namespace zentra;

bool is_one_json_value(std::string_view text) {
  base::JsonReader reader(text);
  return reader.skip_value() && reader.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = cloud::read_outbound(text);
  if (!message) return 0;
  if (message->data && !is_one_json_value(message->data->text)) std::abort();
  (void)cloud::outbound_data_text(*message, "transport");
  (void)cloud::outbound_data_text(*message, "sdp");
  const std::string reply = cloud::signal_reply_to_json(
      cloud::build_signal_reply(*message, cloud::invite_outcome::Reject{message->code}));
  if (!is_one_json_value(reply)) std::abort();
  return 0;
}
