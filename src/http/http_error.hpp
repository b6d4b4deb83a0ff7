// The error of every request made through the host's HTTP client. Its display
// text is the client's own, in the forms the callers quote: "error sending
// request for url ({url})", "HTTP status client error (401 Unauthorized) for
// url ({url})", "request or response body error ...", "error decoding
// response body". The cause (an OS or TLS text) is kept apart in `detail()`.
// Used by the account client, sign-in, registration and the updater.
#pragma once

#include <cstdint>
#include <string>

namespace zentra::http {

class HttpError {
 public:
  enum class Kind {
    Builder,  // the client or the request could not be built (bad URL, bad header)
    Request,  // no answer: name resolution, connect, TLS, sending, the answer's head
    Status,   // the answer's status is an error (made on the caller's request)
    Body,     // the answer's body could not be read, or is larger than allowed
    Decode,   // the body is not what the caller expected
  };

  static HttpError builder(std::string url, std::string detail);
  static HttpError request(std::string url, std::string detail, bool timed_out = false);
  static HttpError status(std::string url, std::uint16_t status);
  static HttpError body(std::string url, std::string detail, bool timed_out = false);
  static HttpError decode(std::string detail);

  Kind kind() const { return kind_; }
  const std::string& url() const { return url_; }
  // The status of a Status error, 0 otherwise.
  std::uint16_t status_code() const { return status_; }
  // The deadline (connect or total) ran out.
  bool is_timeout() const { return timed_out_; }
  // Why it failed (an OS, TLS or parser text); not part of message().
  const std::string& detail() const { return detail_; }

  // The client's own text, in the quoted forms.
  std::string message() const;
  // message() followed by ": " and the detail when there is one, for logs.
  std::string message_with_detail() const;

  bool operator==(const HttpError&) const = default;

 private:
  HttpError(Kind kind, std::string url, std::string detail)
      : kind_(kind), url_(std::move(url)), detail_(std::move(detail)) {}

  Kind kind_;
  std::string url_;
  std::string detail_;
  std::uint16_t status_ = 0;
  bool timed_out_ = false;
};

// The standard reason phrase of a status ("Unauthorized" for 401), empty for
// a code without one.
std::string reason_phrase(std::uint16_t status);

}  // namespace zentra::http
