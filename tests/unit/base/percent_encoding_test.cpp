#include "base/percent_encoding.hpp"

#include <gtest/gtest.h>

namespace zentra::base {
namespace {

using namespace std::string_view_literals;

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encode("a b~\xC3\xA9"), "a%20b~%C3%A9");
  EXPECT_EQ(percent_encode("http://127.0.0.1:51234/callback"),
            "http%3A%2F%2F127.0.0.1%3A51234%2Fcallback");
  EXPECT_EQ(percent_encode("openid profile offline_access"), "openid%20profile%20offline_access");
  EXPECT_EQ(percent_encode("AZaz09-._~+*&="), "AZaz09-._~%2B%2A%26%3D");
}

// The two styles differ only in "~", "*" and the space; both append.
TEST(AppendPercentEncoded, EachStyleKeepsItsOwnSet) {
  struct Case {
    PercentStyle style;
    std::string_view expected;
  };
  const Case cases[] = {
      {PercentStyle::uri, "x=aZ9-._~%2A%20%2B%25%00%FF"},
      {PercentStyle::form, "x=aZ9-._%7E*+%2B%25%00%FF"},
  };
  for (const auto& c : cases) {
    std::string out = "x=";
    append_percent_encoded(out, "aZ9-._~* +%\0\xFF"sv, c.style);
    EXPECT_EQ(out, c.expected);
  }
}

}  // namespace
}  // namespace zentra::base
