#include "setup/setup_response.hpp"

namespace zentra::setup {

SetupResponse json_response(std::string_view status, const base::JsonValue& value) {
  return SetupResponse{status, content_type::kJson, value.text()};
}

SetupResponse json_error(std::string_view status, std::string message) {
  return json_response(status, base::JsonValue::Object{{"error", std::move(message)}});
}

SetupResponse json_ok() {
  return json_response(status::kOk, base::JsonValue::Object{{"ok", true}});
}

SetupResponse html_response(std::string_view status, std::string body) {
  return SetupResponse{status, content_type::kHtml, std::move(body)};
}

SetupResponse page_response(std::string body) {
  SetupResponse page = html_response(status::kOk, std::move(body));
  page.extra_fields = kNoFramingFields;
  return page;
}

SetupResponse not_found_response() {
  return SetupResponse{status::kNotFound, content_type::kText, "not found"};
}

SetupResponse forbidden_response() {
  return SetupResponse{status::kForbidden, content_type::kText, "forbidden"};
}

std::string response_head(const SetupResponse& response) {
  std::string head = "HTTP/1.1 ";
  head += response.status;
  head += "\r\nContent-Type: ";
  head += response.content_type;
  head += "\r\nContent-Length: ";
  head += std::to_string(response.body.size());
  head += "\r\nCache-Control: no-store\r\nConnection: close\r\n";
  head += response.extra_fields;
  head += "\r\n";
  return head;
}

}  // namespace zentra::setup
