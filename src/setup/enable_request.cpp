#include "setup/enable_request.hpp"

#include "base/json_record.hpp"

namespace zentra::base {

template <>
struct JsonRecordOf<setup::EnableRequest> {
  static const JsonRecord& get() {
    using R = setup::EnableRequest;
    static const JsonField fields[] = {
        json_field<&R::host_name>("hostName"),
        json_field<&R::pin>("pin"),
        json_field<&R::auto_start>("autoStart"),
    };
    static const JsonRecord record{"Req", fields};
    return record;
  }
};

}  // namespace zentra::base

namespace zentra::setup {

std::expected<EnableRequest, base::JsonError> parse_enable_request(std::string_view body) {
  return base::parse_json<EnableRequest>(body);
}

}  // namespace zentra::setup
