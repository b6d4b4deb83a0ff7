// The setup server's text handling: request splitting, the query map, the
// form encoding of the sign-in, and escaping for pages.
#include <gtest/gtest.h>

#include <array>

#include "setup/form_encoding.hpp"
#include "setup/query.hpp"
#include "setup/setup_request.hpp"
#include "setup/sign_in_pages.hpp"

namespace zentra::setup {
namespace {

TEST(SetupRequest, SplitsTheFirstLineAndFindsTheBody) {
  struct Case {
    std::string_view text;
    std::string_view method, path, query, body;
  };
  const Case cases[] = {
      {"GET /api/status?x=1&y HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/api/status", "x=1&y", ""},
      {"POST /api/enable HTTP/1.1\r\nA: b\r\n\r\n{\"pin\":1}\r\n\r\nmore", "POST", "/api/enable",
       "", "{\"pin\":1}\r\n\r\nmore"},
      {"GET", "GET", "/", "", ""},
      {"", "", "/", "", ""},
      {"  GET   /a?  extra words\n", "GET", "/a", "", ""},
      {"GET /a?b?c\r\n", "GET", "/a", "b?c", ""},
      {"GET /x\rHTTP/1.1\r\n", "GET", "/x", "", ""},  // a lone CR is white space too
  };
  for (const auto& c : cases) {
    const SetupRequest request = parse_setup_request(c.text);
    EXPECT_EQ(request.method, c.method) << c.text;
    EXPECT_EQ(request.path, c.path) << c.text;
    EXPECT_EQ(request.query, c.query) << c.text;
    EXPECT_EQ(request.body, c.body) << c.text;
  }
}

TEST(SetupRequest, HeaderValuesMatchNamesWithoutCaseAndTrimSpaces) {
  const SetupRequest request = parse_setup_request(
      "GET / HTTP/1.1\r\nHOST:\t127.0.0.1:5 \r\nX-Host: no\r\nhost: second\r\nbroken "
      "line\r\n\r\nHost: body");
  const std::vector<std::string_view> expected = {"127.0.0.1:5", "second"};
  EXPECT_EQ(header_values(request.headers, "Host"), expected);
  EXPECT_TRUE(header_values(request.headers, "Origin").empty());
}

TEST(ParseQuery, DecodesValuesOnlyAndTheLastDuplicateWins) {
  using Map = QueryMap;
  struct Case {
    std::string_view query;
    Map expected;
  };
  const Case cases[] = {
      {"code=a%2Bb+c&state=x&state=y&flag", {{"code", "a+b c"}, {"state", "y"}}},
      {"co%64e=1&a+b=2", {{"co%64e", "1"}, {"a+b", "2"}}},  // keys stay as written
      {"a=%4&b=%zz&c=100%", {{"a", "%4"}, {"b", "%zz"}, {"c", "100%"}}},
      {"a=%E4%BD%A0&b=%e4%bd%a0", {{"a", "\xE4\xBD\xA0"}, {"b", "\xE4\xBD\xA0"}}},
      {"a=%FF&b=x%FFy%C3", {{"a", "\xEF\xBF\xBD"}, {"b", "x\xEF\xBF\xBDy\xEF\xBF\xBD"}}},
      {"a=b=c&=empty&&", {{"a", "b=c"}, {"", "empty"}}},
      {"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_query(c.query), c.expected) << c.query;
}

TEST(FormUrlencode, WritesFieldsInOrderAsBrowsersDo) {
  const std::array<FormField, 3> fields = {{
      {"grant_type", "authorization_code"},
      {"redirect_uri", "http://127.0.0.1:51234/callback"},
      {"odd name", "a b+c~*\xC3\xA9"},
  }};
  EXPECT_EQ(form_urlencode(fields),
            "grant_type=authorization_code&redirect_uri=http%3A%2F%2F127.0.0.1%3A51234%2Fcallback"
            "&odd+name=a+b%2Bc%7E*%C3%A9");
}

TEST(SignInPages, FailureTextIsEscaped) {
  EXPECT_EQ(sign_in_failed_page("missing sub"), "<h3>登录失败：missing sub</h3>");
  EXPECT_EQ(
      sign_in_failed_page("<script>alert('x')</script> & \"y\""),
      "<h3>登录失败：&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;y&quot;</h3>");
  EXPECT_EQ(std::string_view("<h3>登录校验失败，请重试</h3>").size(), 39u);
  EXPECT_EQ(kCallbackRefusedPage, "<h3>登录校验失败，请重试</h3>");
  EXPECT_EQ(
      kSignedInPage,
      "<html><head><meta http-equiv='refresh' content='0;url=/'></head><body>登录成功，正在返回..."
      "</body></html>");
  EXPECT_EQ(kSignedInPage.size(), 114u);
}

}  // namespace
}  // namespace zentra::setup
