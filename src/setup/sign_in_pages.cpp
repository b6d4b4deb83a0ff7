#include "setup/sign_in_pages.hpp"

namespace zentra::setup {

std::string sign_in_failed_page(std::string_view error_text) {
  return "<h3>登录失败：" + html_escape(error_text) + "</h3>";
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace zentra::setup
