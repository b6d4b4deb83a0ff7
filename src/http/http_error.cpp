#include "http/http_error.hpp"

#include <boost/beast/http/status.hpp>
#include <ostream>  // boost/core string_view needs it before beast

namespace zentra::http {

namespace {
constexpr std::uint16_t kFirstClientError = 400;
constexpr std::uint16_t kFirstServerError = 500;
}  // namespace

HttpError HttpError::builder(std::string url, std::string detail) {
  return HttpError(Kind::Builder, std::move(url), std::move(detail));
}

HttpError HttpError::request(std::string url, std::string detail, bool timed_out) {
  HttpError e(Kind::Request, std::move(url), std::move(detail));
  e.timed_out_ = timed_out;
  return e;
}

HttpError HttpError::status(std::string url, std::uint16_t status) {
  HttpError e(Kind::Status, std::move(url), {});
  e.status_ = status;
  return e;
}

HttpError HttpError::body(std::string url, std::string detail, bool timed_out) {
  HttpError e(Kind::Body, std::move(url), std::move(detail));
  e.timed_out_ = timed_out;
  return e;
}

HttpError HttpError::decode(std::string detail) {
  return HttpError(Kind::Decode, {}, std::move(detail));
}

std::string reason_phrase(std::uint16_t status) {
  const auto known = boost::beast::http::int_to_status(status);
  if (known == boost::beast::http::status::unknown) return {};
  return std::string(boost::beast::http::obsolete_reason(known));
}

std::string HttpError::message() const {
  std::string text;
  switch (kind_) {
    case Kind::Builder:
      text = "builder error";
      break;
    case Kind::Request:
      text = "error sending request";
      break;
    case Kind::Status: {
      text = status_ >= kFirstServerError   ? "HTTP status server error ("
             : status_ >= kFirstClientError ? "HTTP status client error ("
                                            : "HTTP status error (";
      text += std::to_string(status_);
      const std::string reason = reason_phrase(status_);
      if (!reason.empty()) text += " " + reason;
      text += ")";
      break;
    }
    case Kind::Body:
      text = "request or response body error";
      break;
    case Kind::Decode:
      text = "error decoding response body";
      break;
  }
  if (!url_.empty()) text += " for url (" + url_ + ")";
  return text;
}

std::string HttpError::message_with_detail() const {
  if (detail_.empty()) return message();
  return message() + ": " + detail_;
}

}  // namespace zentra::http
