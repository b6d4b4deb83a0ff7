// The userinfo request of the sign-in callback: who signed in. The answer's
// status is not judged; its JSON body must carry a string "sub".
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/settings.hpp"
#include "http/http_client.hpp"
#include "runtime/asio.hpp"
#include "setup/sign_in_error.hpp"

namespace zentra::setup {

struct UserInfo {
  std::string sub;
  // "name", else "preferred_username", else the subject (an empty string
  // counts as given).
  std::string display_name;
  bool operator==(const UserInfo&) const = default;
};

asio::awaitable<std::expected<UserInfo, SignInError>> fetch_userinfo(const http::HttpClient& client,
                                                                     const base::Settings& settings,
                                                                     std::string_view access_token);

// The UserInfo of a userinfo body, as fetch_userinfo reads it.
std::expected<UserInfo, SignInError> parse_userinfo(std::string_view body);

}  // namespace zentra::setup
