#include "http/http_error.hpp"

#include <gtest/gtest.h>

namespace zentra::http {
namespace {

// The texts callers quote and show to people; pinned as literals.
TEST(HttpError, DisplaysTheClientsOwnTexts) {
  const std::string url = "https://h/v1/devices";
  const std::pair<HttpError, const char*> cases[] = {
      {HttpError::request(url, "connection refused"),
       "error sending request for url (https://h/v1/devices)"},
      {HttpError::status(url, 401),
       "HTTP status client error (401 Unauthorized) for url (https://h/v1/devices)"},
      {HttpError::status(url, 404),
       "HTTP status client error (404 Not Found) for url (https://h/v1/devices)"},
      {HttpError::status(url, 503),
       "HTTP status server error (503 Service Unavailable) for url (https://h/v1/devices)"},
      {HttpError::status(url, 570),
       "HTTP status server error (570) for url (https://h/v1/devices)"},
      {HttpError::body(url, "operation timed out", true),
       "request or response body error for url (https://h/v1/devices)"},
      {HttpError::decode("expected value at line 1 column 1"), "error decoding response body"},
      {HttpError::builder(url, "invalid URL"), "builder error for url (https://h/v1/devices)"},
  };
  for (const auto& [error, text] : cases)
    EXPECT_EQ(error.message(), text);
}

TEST(HttpError, DetailFollowsTheTextOnlyWhenAskedFor) {
  const auto e = HttpError::request("http://h/", "operation timed out", true);
  EXPECT_EQ(e.message_with_detail(),
            "error sending request for url (http://h/): operation timed out");
  EXPECT_TRUE(e.is_timeout());
  EXPECT_EQ(HttpError::status("http://h/", 500).message_with_detail(),
            "HTTP status server error (500 Internal Server Error) for url (http://h/)");
}

}  // namespace
}  // namespace zentra::http
