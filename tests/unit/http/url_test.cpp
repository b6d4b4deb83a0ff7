#include "http/url.hpp"

#include <gtest/gtest.h>

namespace zentra::http {
namespace {

struct UrlCase {
  const char* url;
  bool tls;
  const char* host;
  bool host_is_ip;
  std::uint16_t port;
  const char* host_header;
  const char* target;
};

TEST(SplitUrl, SplitsWhatARequestNeeds) {
  const UrlCase cases[] = {
      {"https://api.example.com/v1/devices", true, "api.example.com", false, 443, "api.example.com",
       "/v1/devices"},
      {"http://127.0.0.1:8080/v1/roster", false, "127.0.0.1", true, 8080, "127.0.0.1:8080",
       "/v1/roster"},
      {"https://h", true, "h", false, 443, "h", "/"},
      {"https://h/api/v1/devices?x=1&y=%20#frag", true, "h", false, 443, "h",
       "/api/v1/devices?x=1&y=%20"},
      {"https://[::1]:9443/p", true, "::1", true, 9443, "[::1]:9443", "/p"},
      {"wss://h:1/v1/signal?ticket=abc", true, "h", false, 1, "h:1", "/v1/signal?ticket=abc"},
      {"ws://h/x", false, "h", false, 80, "h", "/x"},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    auto parts = split_url(c.url);
    ASSERT_TRUE(parts.has_value()) << parts.error();
    EXPECT_EQ(parts->tls, c.tls);
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->host_is_ip, c.host_is_ip);
    EXPECT_EQ(parts->port, c.port);
    EXPECT_EQ(parts->host_header, c.host_header);
    EXPECT_EQ(parts->target, c.target);
  }
}

TEST(SplitUrl, RefusesWhatCannotBeRequested) {
  for (const char* url :
       {"", "/v1/devices", "ftp://h/x", "https://", "https:///x", "https://user:pw@h/x",
        "https://h:99999/", "https://h:0/", "https://exa mple/", "mailto:a@b"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(split_url(url).has_value());
  }
}

// The URL parser ends a port at its first non-digit and reads the rest as a
// path with no leading slash, which would make a request line without one.
TEST(SplitUrl, APortWithJunkAfterItsDigitsIsAnInvalidPort) {
  for (const char* url : {"https://h:1abc", "https://h:443x/v1", "wss://ss:1YYY000////~/?/"}) {
    SCOPED_TRACE(url);
    const auto parts = split_url(url);
    ASSERT_FALSE(parts.has_value());
    EXPECT_EQ(parts.error(), "invalid port number");
  }
}

}  // namespace
}  // namespace zentra::http
