// The pages the browser sees at the end of a sign-in, on the callback
// address: the refusal of a callback that does not belong to the sign-in in
// progress, the success page that returns to the setup page, and the failure
// page with the error text (escaped, since part of it comes from outside).
#pragma once

#include <string>
#include <string_view>

namespace zentra::setup {

inline constexpr std::string_view kCallbackRefusedPage = "<h3>登录校验失败，请重试</h3>";
inline constexpr std::string_view kSignedInPage =
    "<html><head><meta http-equiv='refresh' content='0;url=/'></head><body>登录成功，正在返回..."
    "</body></html>";

std::string sign_in_failed_page(std::string_view error_text);

// `text` with &, <, >, " and ' written as character references.
std::string html_escape(std::string_view text);

}  // namespace zentra::setup
