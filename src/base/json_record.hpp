// Records described once and read or written by the strict JSON reader and the
// compact writer. A record type gets a descriptor (its name and its fields in
// declared order, each with how it may be absent) by specialising
// JsonRecordOf; JsonCodec then reads and writes it, nested in any other value.
// Every record the host reads or writes (server bodies, host state, roster)
// goes through here.
//
// Reading rules: a record comes as an object (keys in any order, unknown keys
// skipped with their value, "duplicate field `{key}`", then "missing field
// `{key}`" for the first absent required field in declared order) or as an
// array of its fields in declared order ("invalid length {n}, expected struct
// {Name} with {count} elements" when it ends early, "trailing characters"
// after the last field).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/raw_json.hpp"
#include "base/secret.hpp"

namespace zentra::base {

enum class JsonPresence {
  Required,       // must be given in both forms
  Defaulted,      // keeps its default when the key is absent or the array ends first
  KeyedOptional,  // keeps its default when the key is absent; the array form must give it
};

struct JsonField {
  std::string_view name;
  JsonPresence presence;
  JsonStatus (*read)(JsonReader& reader, void* record);
  void (*write)(JsonWriter& writer, const void* record);
};

struct JsonRecord {
  std::string_view name;  // shown as "struct {name}"
  std::span<const JsonField> fields;
};

// How one C++ type is read and written: static `read(JsonReader&, T&)`
// returning JsonStatus (errors always carry their position) and static
// `write(JsonWriter&, const T&)`.
template <class T>
struct JsonCodec;

// Specialise with `static const JsonRecord& get();` to make T a record.
template <class T>
struct JsonRecordOf;

template <class T>
concept JsonRecordType = requires {
  { JsonRecordOf<T>::get() } -> std::same_as<const JsonRecord&>;
};

JsonStatus read_record(JsonReader& reader, const JsonRecord& record, void* out);
void write_record(JsonWriter& writer, const JsonRecord& record, const void* in);

template <JsonRecordType T>
struct JsonCodec<T> {
  static JsonStatus read(JsonReader& reader, T& out) {
    return read_record(reader, JsonRecordOf<T>::get(), &out);
  }
  static void write(JsonWriter& writer, const T& in) {
    write_record(writer, JsonRecordOf<T>::get(), &in);
  }
};

namespace json_detail {

template <class M>
struct MemberTraits;

template <class C, class V>
struct MemberTraits<V C::*> {
  using Class = C;
  using Value = V;
};

// How range and type errors name an integer field's type.
template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::same_as<T, std::uint8_t>) {
    return "u8";
  } else if constexpr (std::same_as<T, std::uint16_t>) {
    return "u16";
  } else if constexpr (std::same_as<T, std::uint32_t>) {
    return "u32";
  } else if constexpr (std::same_as<T, std::uint64_t>) {
    return "u64";
  } else if constexpr (std::same_as<T, std::int32_t>) {
    return "i32";
  } else {
    static_assert(std::same_as<T, std::int64_t>, "no JSON name for this integer type");
    return "i64";
  }
}

// Reads a JSON array of exactly `out.size()` integers 0 to 255.
JsonStatus read_fixed_bytes(JsonReader& reader, std::span<std::uint8_t> out);
void write_bytes(JsonWriter& writer, ByteView bytes);

}  // namespace json_detail

// The field `Member` of its class under the JSON key `name`.
template <auto Member>
constexpr JsonField json_field(std::string_view name,
                               JsonPresence presence = JsonPresence::Required) {
  using Traits = json_detail::MemberTraits<decltype(Member)>;
  using Class = typename Traits::Class;
  using Value = typename Traits::Value;
  return JsonField{name, presence,
                   [](JsonReader& reader, void* record) {
                     return JsonCodec<Value>::read(reader, static_cast<Class*>(record)->*Member);
                   },
                   [](JsonWriter& writer, const void* record) {
                     JsonCodec<Value>::write(writer, static_cast<const Class*>(record)->*Member);
                   }};
}

template <>
struct JsonCodec<std::string> {
  static JsonStatus read(JsonReader& reader, std::string& out) { return reader.read_string(out); }
  static void write(JsonWriter& writer, const std::string& in) { writer.string(in); }
};

template <>
struct JsonCodec<SecretString> {
  static JsonStatus read(JsonReader& reader, SecretString& out) { return reader.read_string(out); }
  static void write(JsonWriter& writer, const SecretString& in) { writer.string(in.view()); }
};

// Any valid value, kept as written.
template <>
struct JsonCodec<RawJson> {
  static JsonStatus read(JsonReader& reader, RawJson& out) {
    auto text = reader.read_raw();
    if (!text) return std::unexpected(text.error());
    out.text.assign(*text);
    return {};
  }
  static void write(JsonWriter& writer, const RawJson& in) { writer.raw_value(in.text); }
};

template <>
struct JsonCodec<bool> {
  static JsonStatus read(JsonReader& reader, bool& out) { return reader.read_bool(out); }
  static void write(JsonWriter& writer, bool in) { writer.boolean(in); }
};

template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
struct JsonCodec<T> {
  static JsonStatus read(JsonReader& reader, T& out) {
    std::uint64_t value = 0;
    auto ok =
        reader.read_unsigned(value, std::numeric_limits<T>::max(), json_detail::integer_name<T>());
    if (ok) out = static_cast<T>(value);
    return ok;
  }
  static void write(JsonWriter& writer, T in) { writer.unsigned_integer(in); }
};

template <std::signed_integral T>
struct JsonCodec<T> {
  static JsonStatus read(JsonReader& reader, T& out) {
    std::int64_t value = 0;
    auto ok = reader.read_signed(value, std::numeric_limits<T>::min(),
                                 std::numeric_limits<T>::max(), json_detail::integer_name<T>());
    if (ok) out = static_cast<T>(value);
    return ok;
  }
  static void write(JsonWriter& writer, T in) { writer.signed_integer(in); }
};

// null stands for absent; anything else is read as T.
template <class T>
struct JsonCodec<std::optional<T>> {
  static JsonStatus read(JsonReader& reader, std::optional<T>& out) {
    auto is_null = reader.take_null();
    if (!is_null) return std::unexpected(is_null.error());
    if (*is_null) {
      out.reset();
      return {};
    }
    out.emplace();
    return JsonCodec<T>::read(reader, *out);
  }
  static void write(JsonWriter& writer, const std::optional<T>& in) {
    if (in) {
      JsonCodec<T>::write(writer, *in);
    } else {
      writer.null();
    }
  }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static JsonStatus read(JsonReader& reader, std::vector<T>& out) {
    out.clear();
    if (auto ok = reader.begin_array("a sequence"); !ok) return ok;
    while (true) {
      auto more = reader.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      out.emplace_back();
      if (auto ok = JsonCodec<T>::read(reader, out.back()); !ok) return ok;
    }
    return reader.end_array();
  }
  static void write(JsonWriter& writer, const std::vector<T>& in) {
    writer.begin_array();
    for (const T& item : in)
      JsonCodec<T>::write(writer, item);
    writer.end_array();
  }
};

// Fixed-size byte fields are arrays of decimal integers, one per byte.
template <std::size_t N>
struct JsonCodec<std::array<std::uint8_t, N>> {
  static JsonStatus read(JsonReader& reader, std::array<std::uint8_t, N>& out) {
    return json_detail::read_fixed_bytes(reader, out);
  }
  static void write(JsonWriter& writer, const std::array<std::uint8_t, N>& in) {
    json_detail::write_bytes(writer, in);
  }
};

template <std::size_t N>
struct JsonCodec<SecretArray<N>> {
  static JsonStatus read(JsonReader& reader, SecretArray<N>& out) {
    return json_detail::read_fixed_bytes(reader, out.span());
  }
  static void write(JsonWriter& writer, const SecretArray<N>& in) {
    json_detail::write_bytes(writer, in.view());
  }
};

// Reads a whole text as one T: only whitespace may follow the value.
template <class T>
std::expected<T, JsonError> parse_json(std::string_view text) {
  JsonReader reader(text);
  T out{};
  if (auto ok = JsonCodec<T>::read(reader, out); !ok) return std::unexpected(ok.error());
  if (auto ok = reader.finish(); !ok) return std::unexpected(ok.error());
  return out;
}

template <class T>
void write_json(JsonWriter& writer, const T& value) {
  JsonCodec<T>::write(writer, value);
}

// The compact text of a value that holds no secret.
template <class T>
std::string to_json_text(const T& value) {
  JsonWriter writer;
  write_json(writer, value);
  return writer.text();
}

}  // namespace zentra::base
