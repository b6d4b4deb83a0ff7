#include "cloud/outbound.hpp"

#include "base/json_record.hpp"

namespace zentra::base {

template <>
struct JsonRecordOf<cloud::Outbound> {
  static const JsonRecord& get() {
    using cloud::Outbound;
    using enum JsonPresence;
    static constexpr JsonField kFields[] = {
        json_field<&Outbound::type>("type"),
        json_field<&Outbound::from>("from", Defaulted),
        json_field<&Outbound::from_conn>("fromConn", Defaulted),
        json_field<&Outbound::from_name>("fromName", Defaulted),
        json_field<&Outbound::session>("session", Defaulted),
        json_field<&Outbound::data>("data", Defaulted),
        json_field<&Outbound::conn>("conn", Defaulted),
        json_field<&Outbound::device>("device", Defaulted),
        json_field<&Outbound::online>("online", Defaulted),
        json_field<&Outbound::list>("list", Defaulted),
        json_field<&Outbound::code>("code", Defaulted),
    };
    static constexpr JsonRecord kRecord{"Outbound", kFields};
    return kRecord;
  }
};

}  // namespace zentra::base

namespace zentra::cloud {

std::expected<Outbound, base::JsonError> read_outbound(std::string_view text) {
  base::JsonReader reader(text);
  // A message is an object; the record reader's positional array form is not
  // part of the signalling protocol.
  if (reader.peek() != base::JsonToken::Object) {
    return std::unexpected(reader.invalid_type("struct Outbound"));
  }
  Outbound message;
  if (auto ok = base::JsonCodec<Outbound>::read(reader, message); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = reader.finish(); !ok) return std::unexpected(ok.error());
  return message;
}

std::optional<std::string> outbound_data_text(const Outbound& message, std::string_view key) {
  if (!message.data) return std::nullopt;
  base::JsonReader reader(message.data->text);
  if (reader.peek() != base::JsonToken::Object || !reader.begin_object("")) return std::nullopt;
  std::optional<std::string> found;
  std::string name;
  while (true) {
    auto more = reader.next_key(name);
    if (!more || !*more) break;
    if (name != key) {
      if (!reader.skip_value()) return std::nullopt;
      continue;
    }
    if (reader.peek() == base::JsonToken::String) {
      std::string value;
      if (!reader.read_string(value)) return std::nullopt;
      found = std::move(value);
    } else {
      found.reset();
      if (!reader.skip_value()) return std::nullopt;
    }
  }
  return found;
}

}  // namespace zentra::cloud
