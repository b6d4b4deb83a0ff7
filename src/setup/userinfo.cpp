#include "setup/userinfo.hpp"

#include <array>

#include "setup/json_members.hpp"

namespace zentra::setup {
namespace {

constexpr std::string_view kUserinfoPath = "/oauth/userinfo";
constexpr std::string_view kSub = "sub";
constexpr std::string_view kName = "name";
constexpr std::string_view kPreferredUsername = "preferred_username";

}  // namespace

std::expected<UserInfo, SignInError> parse_userinfo(std::string_view body) {
  constexpr std::array<std::string_view, 3> kWanted = {kSub, kName, kPreferredUsername};
  auto members = read_string_members(body, kWanted);
  if (!members)
    return std::unexpected(
        SignInError::from_http(http::HttpError::decode(members.error().message())));
  const auto text = [&](std::string_view name) -> std::optional<std::string> {
    auto it = members->find(name);
    if (it == members->end()) return std::nullopt;
    return std::string(it->second.view());
  };
  auto sub = text(kSub);
  if (!sub) return std::unexpected(SignInError::missing_sub());
  auto display_name = text(kName);
  if (!display_name) display_name = text(kPreferredUsername);
  if (!display_name) display_name = sub;
  return UserInfo{std::move(*sub), std::move(*display_name)};
}

asio::awaitable<std::expected<UserInfo, SignInError>> fetch_userinfo(
    const http::HttpClient& client, const base::Settings& settings, std::string_view access_token) {
  http::Request get{.url = settings.sign_in_base_url + std::string(kUserinfoPath)};
  base::SecretString authorization("Bearer ");
  authorization.append(access_token);
  get.headers.push_back(http::Header{"Authorization", std::move(authorization)});
  auto answer = co_await client.send(std::move(get));
  if (!answer) co_return std::unexpected(SignInError::from_http(answer.error()));
  co_return parse_userinfo(answer->body);
}

}  // namespace zentra::setup
