#include "setup/json_members.hpp"

#include <algorithm>

namespace zentra::setup {
namespace {

// Walks the members of a top-level object (a top level of another kind is
// read and has none); `take(key, reader)` reads the member's value and
// returns true, or returns false to have it skipped. The whole text must be
// one JSON value.
template <class Take>
base::JsonStatus for_each_member(std::string_view text, Take take) {
  base::JsonReader reader(text);
  if (reader.peek() != base::JsonToken::Object) {
    if (auto skipped = reader.skip_value(); !skipped) return skipped;
    return reader.finish();
  }
  if (auto begun = reader.begin_object("a JSON object"); !begun) return begun;
  std::string key;
  for (;;) {
    auto next = reader.next_key(key);
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    auto taken = take(key, reader);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) continue;
    if (auto skipped = reader.skip_value(); !skipped) return skipped;
  }
  if (auto ended = reader.end_object(); !ended) return ended;
  return reader.finish();
}

}  // namespace

std::expected<StringMembers, base::JsonError> read_string_members(
    std::string_view text, std::span<const std::string_view> names) {
  StringMembers members;
  auto walked =
      for_each_member(text,
                      [&](const std::string& key,
                          base::JsonReader& reader) -> std::expected<bool, base::JsonError> {
                        if (std::ranges::find(names, key) == names.end()) return false;
                        if (reader.peek() != base::JsonToken::String) {
                          members.erase(key);
                          return false;
                        }
                        base::SecretString value;
                        if (auto read = reader.read_string(value); !read)
                          return std::unexpected(read.error());
                        members.insert_or_assign(key, std::move(value));
                        return true;
                      });
  if (!walked) return std::unexpected(walked.error());
  return members;
}

std::expected<std::optional<std::string>, base::JsonError> read_object_member(
    std::string_view text, std::string_view name) {
  std::optional<std::string> member;
  auto walked =
      for_each_member(text,
                      [&](const std::string& key,
                          base::JsonReader& reader) -> std::expected<bool, base::JsonError> {
                        if (key != name) return false;
                        if (reader.peek() != base::JsonToken::Object) {
                          member.reset();
                          return false;
                        }
                        auto raw = reader.read_raw();
                        if (!raw) return std::unexpected(raw.error());
                        member.emplace(*raw);
                        return true;
                      });
  if (!walked) return std::unexpected(walked.error());
  return member;
}

}  // namespace zentra::setup
