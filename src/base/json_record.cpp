#include "base/json_record.hpp"

#include <bitset>
#include <cassert>

namespace zentra::base {
namespace {

// Enough for every record of the host; checked when a record is read.
constexpr std::size_t kMaxFields = 32;

std::string struct_text(const JsonRecord& record) {
  return "struct " + std::string(record.name);
}

std::string positional_text(const JsonRecord& record) {
  const std::size_t count = record.fields.size();
  return struct_text(record) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

JsonError invalid_length(std::size_t read, std::string_view expected) {
  return JsonError("invalid length " + std::to_string(read) + ", expected " +
                   std::string(expected));
}

JsonStatus read_keyed(JsonReader& reader, const JsonRecord& record, void* out) {
  std::bitset<kMaxFields> seen;
  std::string key;
  while (true) {
    auto more = reader.next_key(key);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    std::size_t index = 0;
    while (index < record.fields.size() && record.fields[index].name != key)
      ++index;
    if (index == record.fields.size()) {
      if (auto ok = reader.skip_value(); !ok) return ok;
      continue;
    }
    // Seen counts a key whose value was null too.
    if (seen[index]) return std::unexpected(JsonError("duplicate field `" + key + "`"));
    seen[index] = true;
    if (auto ok = record.fields[index].read(reader, out); !ok) return ok;
  }
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    const JsonField& field = record.fields[i];
    if (!seen[i] && field.presence == JsonPresence::Required) {
      return std::unexpected(JsonError("missing field `" + std::string(field.name) + "`"));
    }
  }
  return {};
}

JsonStatus read_positional(JsonReader& reader, const JsonRecord& record, void* out) {
  std::size_t read = 0;
  for (const JsonField& field : record.fields) {
    auto more = reader.next_element();
    if (!more) return std::unexpected(more.error());
    if (*more) {
      if (auto ok = field.read(reader, out); !ok) return ok;
      ++read;
    } else if (field.presence != JsonPresence::Defaulted) {
      return std::unexpected(invalid_length(read, positional_text(record)));
    }
  }
  return {};
}

}  // namespace

JsonStatus read_record(JsonReader& reader, const JsonRecord& record, void* out) {
  assert(record.fields.size() <= kMaxFields);
  const JsonToken token = reader.peek();
  if (token != JsonToken::Object && token != JsonToken::Array) {
    return std::unexpected(reader.invalid_type(struct_text(record)));
  }
  const bool keyed = token == JsonToken::Object;
  if (auto ok = keyed ? reader.begin_object("") : reader.begin_array(""); !ok) return ok;
  auto body = keyed ? read_keyed(reader, record, out) : read_positional(reader, record, out);
  if (!body) {
    // Record-level errors are placed after the record's closing bracket.
    if (!body.error().placed()) reader.settle_after_failure(keyed ? '}' : ']');
    return std::unexpected(reader.place(std::move(body.error())));
  }
  return keyed ? reader.end_object() : reader.end_array();
}

void write_record(JsonWriter& writer, const JsonRecord& record, const void* in) {
  writer.begin_object();
  for (const JsonField& field : record.fields) {
    writer.key(field.name);
    field.write(writer, in);
  }
  writer.end_object();
}

namespace json_detail {

JsonStatus read_fixed_bytes(JsonReader& reader, std::span<std::uint8_t> out) {
  const std::string expected = "an array of length " + std::to_string(out.size());
  if (auto ok = reader.begin_array(expected); !ok) return ok;
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto more = reader.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      reader.settle_after_failure(']');
      return std::unexpected(reader.place(invalid_length(i, expected)));
    }
    if (auto ok = JsonCodec<std::uint8_t>::read(reader, out[i]); !ok) return ok;
  }
  return reader.end_array();
}

void write_bytes(JsonWriter& writer, ByteView bytes) {
  writer.begin_array();
  for (std::uint8_t b : bytes)
    writer.unsigned_integer(b);
  writer.end_array();
}

}  // namespace json_detail
}  // namespace zentra::base
