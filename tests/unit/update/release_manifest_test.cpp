#include "update/release_manifest.hpp"

#include <gtest/gtest.h>

#include "update/release_verify.hpp"

namespace zentra::update {
namespace {

// A manifest answer around the given members of `manifest`.
std::string answer(std::string_view members, std::string_view outside = "") {
  return std::string("{") + std::string(outside) + "\"manifest\":{" + std::string(members) + "}}";
}

constexpr std::string_view kFullMembers =
    R"("app":"orvix-remote","platform":"windows-x64-host","channel":"stable",)"
    R"("versionCode":20,"versionName":"0.1.20","file":"orvix-remote-0.1.20-windows-x64-host.zip",)"
    R"("size":1234,"sha256":"ABCdef0123","minVersionCode":5,"notes":"abc",)"
    R"("publishedAt":"2026-12-01T10:00:00Z","signature":"c2ln")";

constexpr std::string_view kFullText =
    "tolvak-release-v1\n"
    "app=orvix-remote\n"
    "platform=windows-x64-host\n"
    "channel=stable\n"
    "versionCode=20\n"
    "versionName=0.1.20\n"
    "file=orvix-remote-0.1.20-windows-x64-host.zip\n"
    "size=1234\n"
    "sha256=ABCdef0123\n"
    "minVersionCode=5\n"
    "publishedAt=2026-12-01T10:00:00Z\n"
    "notesSha256=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n";

constexpr std::string_view kWithoutOptionalsMembers =
    R"("app":"a","platform":"p","channel":"c","versionCode":20,"versionName":"v","file":"f",)"
    R"("size":1,"sha256":"s","publishedAt":"t","signature":"")";

constexpr std::string_view kWithoutOptionalsText =
    "tolvak-release-v1\napp=a\nplatform=p\nchannel=c\nversionCode=20\nversionName=v\nfile=f\n"
    "size=1\nsha256=s\nminVersionCode=0\npublishedAt=t\n"
    "notesSha256=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n";

TEST(CanonicalSignedText, IsTheTwelveLinesOfTheDecodedValues) {
  struct Case {
    const char* what;
    std::string body;
    std::string_view text;
  };
  const Case cases[] = {
      {"every field", answer(kFullMembers), kFullText},
      {"other order, unknown keys inside and outside",
       answer(R"("signature":"x","extra":[1,{"a":2}],"publishedAt":"2026-12-01T10:00:00Z",)"
              R"("notes":"abc","minVersionCode":5,"sha256":"ABCdef0123","size":1234,)"
              R"("file":"orvix-remote-0.1.20-windows-x64-host.zip","versionName":"0.1.20",)"
              R"("versionCode":20,"channel":"stable","platform":"windows-x64-host",)"
              R"("app":"orvix-remote")",
              R"("other":true,)"),
       kFullText},
      {"no minVersionCode and no notes", answer(kWithoutOptionalsMembers), kWithoutOptionalsText},
      {"empty notes", answer(std::string(kWithoutOptionalsMembers) + R"(,"notes":"")"),
       kWithoutOptionalsText},
      {"negative numbers, escapes resolved and written unescaped",
       answer(R"("app":"a\u00e9","platform":"p\"q","channel":"c\nd","versionCode":-7,)"
              R"("versionName":"v","file":"f","size":-1,"sha256":"s",)"
              R"("minVersionCode":-9223372036854775808,"notes":"abc","publishedAt":"t\\u",)"
              R"("signature":"")"),
       "tolvak-release-v1\napp=a\xc3\xa9\nplatform=p\"q\nchannel=c\nd\nversionCode=-7\n"
       "versionName=v\nfile=f\nsize=-1\nsha256=s\nminVersionCode=-9223372036854775808\n"
       "publishedAt=t\\u\n"
       "notesSha256=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"},
  };
  for (const Case& c : cases) {
    auto read = read_check_response(c.body);
    ASSERT_TRUE(read) << c.what << ": " << read.error().message();
    EXPECT_EQ(canonical_signed_text(read->manifest), c.text) << c.what;
  }
}

// The full members with one value replaced (its JSON text), or the key left
// out when `value` is empty.
std::string full_with(std::string_view key, std::string_view value) {
  const std::pair<std::string_view, std::string_view> members[] = {
      {"app", R"("orvix-remote")"},
      {"platform", R"("windows-x64-host")"},
      {"channel", R"("stable")"},
      {"versionCode", "20"},
      {"versionName", R"("0.1.20")"},
      {"file", R"("orvix-remote-0.1.20-windows-x64-host.zip")"},
      {"size", "1234"},
      {"sha256", R"("ABCdef0123")"},
      {"minVersionCode", "5"},
      {"notes", R"("abc")"},
      {"publishedAt", R"("2026-12-01T10:00:00Z")"},
      {"signature", R"("c2ln")"},
  };
  std::string out;
  for (const auto& [name, text] : members) {
    const std::string_view shown = name == key ? value : text;
    if (shown.empty()) continue;
    if (!out.empty()) out += ",";
    out += "\"" + std::string(name) + "\":" + std::string(shown);
  }
  return out;
}

TEST(CheckResponse, IsReadStrictly) {
  const std::string full(kFullMembers);
  struct Case {
    const char* what;
    std::string body;
    std::string error;  // empty: the body is read
  };
  const Case cases[] = {
      {"the full answer", answer(full), ""},
      {"trailing whitespace", answer(full) + " \n\t", ""},
      {"largest versionCode", answer(full_with("versionCode", "9223372036854775807")), ""},
      {"no manifest", R"({"other":1})", "missing field `manifest`"},
      {"missing publishedAt", answer(full_with("publishedAt", "")), "missing field `publishedAt`"},
      {"missing signature", answer(full_with("signature", "")), "missing field `signature`"},
      {"duplicate key", answer(full + R"(,"versionCode":20)"), "duplicate field `versionCode`"},
      {"duplicate manifest", "{\"manifest\":{" + full + "},\"manifest\":{" + full + "}}",
       "duplicate field `manifest`"},
      {"versionCode 20.0", answer(full_with("versionCode", "20.0")), "invalid type"},
      {"versionCode with an exponent", answer(full_with("versionCode", "2e1")), "invalid type"},
      {"versionCode beyond 64 bits", answer(full_with("versionCode", "9223372036854775808")),
       "invalid value"},
      {"size as a string", answer(full_with("size", R"("1234")")), "invalid type"},
      {"notes null", answer(full_with("notes", "null")), "invalid type"},
      {"manifest not an object", R"({"manifest":"x"})", "invalid type"},
      {"trailing data", answer(full) + "{}", "trailing characters"},
      {"a redirect page", "<html>Moved</html>", "expected value"},
      {"empty body", "", "EOF while parsing"},
  };
  for (const Case& c : cases) {
    auto read = read_check_response(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.what << ": " << read.error().message();
    } else {
      ASSERT_FALSE(read) << c.what;
      EXPECT_NE(read.error().message().find(c.error), std::string::npos)
          << c.what << ": " << read.error().message();
    }
  }
}

}  // namespace
}  // namespace zentra::update
