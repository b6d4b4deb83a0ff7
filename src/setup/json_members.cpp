#include "setup/json_members.hpp"

#include <algorithm>

namespace zentra::setup {

std::expected<StringMembers, base::JsonError> read_string_members(
    std::string_view text, std::span<const std::string_view> names) {
  base::JsonReader reader(text);
  StringMembers members;
  if (reader.peek() != base::JsonToken::Object) {
    if (auto skipped = reader.skip_value(); !skipped) return std::unexpected(skipped.error());
  } else {
    if (auto begun = reader.begin_object("a JSON object"); !begun) return std::unexpected(begun.error());
    std::string key;
    for (;;) {
      auto next = reader.next_key(key);
      if (!next) return std::unexpected(next.error());
      if (!*next) break;
      const bool wanted = std::ranges::find(names, key) != names.end();
      if (wanted && reader.peek() == base::JsonToken::String) {
        base::SecretString value;
        if (auto read = reader.read_string(value); !read) return std::unexpected(read.error());
        members.insert_or_assign(key, std::move(value));
        continue;
      }
      if (wanted) members.erase(key);
      if (auto skipped = reader.skip_value(); !skipped) return std::unexpected(skipped.error());
    }
    if (auto ended = reader.end_object(); !ended) return std::unexpected(ended.error());
  }
  if (auto finished = reader.finish(); !finished) return std::unexpected(finished.error());
  return members;
}

}  // namespace zentra::setup
