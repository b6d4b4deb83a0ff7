#include "cloud/server_api_error.hpp"

#include <gtest/gtest.h>

#include "cloud/api_response.hpp"

namespace zentra::cloud {

void PrintTo(const ServerApiError& e, std::ostream* os) {
  *os << e.debug();
}

namespace {

// The display and debug texts, as the log and the setup page show them.
TEST(ServerApiError, DisplayAndDebugForms) {
  struct Case {
    ServerApiError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {ServerApiError::unauthorized(), "device token rejected by server (401)", "Unauthorized"},
      {ServerApiError::unavailable("maintenance"),
       "server reported service unavailable: maintenance", "Unavailable(\"maintenance\")"},
      {ServerApiError::unavailable(""),
       "server reported service unavailable: ", "Unavailable(\"\")"},
      {ServerApiError::conflict("name_taken", "pick another"),
       "server conflict (name_taken): pick another",
       "Conflict { code: \"name_taken\", message: \"pick another\" }"},
      {ServerApiError::http(404, "nf", "no such thing"), "server returned HTTP 404: no such thing",
       "Http { status: 404, code: \"nf\", message: \"no such thing\" }"},
      {ServerApiError::bad_url("ftp://h"), "invalid server URL: ftp://h", "BadUrl(\"ftp://h\")"},
      {ServerApiError::transport("boom \"x\"\n"), "network error: boom \"x\"\n",
       "Transport(\"boom \\\"x\\\"\\n\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Status first 401, then 503, then 409, then any other; the JSON error body
// gives the code and a non-empty message, otherwise the whole text is the
// message.
TEST(ErrorFromAnswer, MapsStatusAndBody) {
  const std::string html = "<html><body><h1>404 Not Found</h1></body></html>";
  struct Case {
    std::uint16_t status;
    std::string body;
    ServerApiError expected;
  };
  const Case cases[] = {
      {401, R"({"error":"revoked","message":"gone"})", ServerApiError::unauthorized()},
      {401, "", ServerApiError::unauthorized()},
      {401, html, ServerApiError::unauthorized()},
      {503, R"({"error":"E","message":"M"})", ServerApiError::unavailable("M")},
      {503, "down for maintenance", ServerApiError::unavailable("down for maintenance")},
      {503, "", ServerApiError::unavailable("")},
      {409, R"({"error":"E"})", ServerApiError::conflict("E", R"({"error":"E"})")},
      {409, R"({"error":"E","message":""})",
       ServerApiError::conflict("E", R"({"error":"E","message":""})")},
      {409, R"({"error":"E","message":"M","extra":[1,2]})", ServerApiError::conflict("E", "M")},
      {404, html, ServerApiError::http(404, "", html)},
      {500, R"({"message":"M"})", ServerApiError::http(500, "", "M")},
      // A duplicate key makes the body unreadable: the whole text is the message.
      {500, R"({"error":"a","error":"b"})",
       ServerApiError::http(500, "", R"({"error":"a","error":"b"})")},
      // A member of the wrong type too.
      {400, R"({"error":7,"message":"M"})",
       ServerApiError::http(400, "", R"({"error":7,"message":"M"})")},
      {302, "", ServerApiError::http(302, "", "")},
      // Invalid UTF-8 is replaced, not refused.
      {502, "bad \xff gateway", ServerApiError::http(502, "", "bad \xEF\xBF\xBD gateway")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    EXPECT_EQ(error_from_answer(c.status, c.body), c.expected);
  }
  EXPECT_EQ(error_from_answer(404, html).message(), "server returned HTTP 404: " + html);
}

}  // namespace
}  // namespace zentra::cloud
