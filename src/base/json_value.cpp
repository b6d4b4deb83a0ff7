#include "base/json_value.hpp"

namespace zentra::base {

void JsonValue::write(JsonWriter& writer) const {
  struct Visitor {
    JsonWriter& w;
    void operator()(std::monostate) const { w.null(); }
    void operator()(bool v) const { w.boolean(v); }
    void operator()(std::uint64_t v) const { w.unsigned_integer(v); }
    void operator()(std::int64_t v) const { w.signed_integer(v); }
    void operator()(const std::string& v) const { w.string(v); }
    void operator()(const Array& items) const {
      w.begin_array();
      for (const auto& item : items)
        item.write(w);
      w.end_array();
    }
    void operator()(const Object& members) const {
      w.begin_object();
      for (const auto& [name, value] : members) {
        w.key(name);
        value.write(w);
      }
      w.end_object();
    }
  };
  std::visit(Visitor{writer}, data_);
}

std::string JsonValue::text() const {
  JsonWriter writer;
  write(writer);
  return writer.text();
}

}  // namespace zentra::base
