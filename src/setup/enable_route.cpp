#include "setup/enable_route.hpp"

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/utf8.hpp"
#include "platform/autostart.hpp"
#include "runtime/blocking_lane.hpp"
#include "session/pin.hpp"
#include "setup/computer_name.hpp"
#include "setup/device_registration.hpp"
#include "setup/enable_request.hpp"
#include "setup/setup_http_client.hpp"
#include "state/host_state_store.hpp"
#include "state/registration_watch.hpp"

namespace zentra::setup {
namespace {

constexpr std::string_view kNotSignedIn = "请先使用 Orvix 账号登录";
constexpr std::string_view kBadPinPrefix = "PIN 无效: ";
constexpr std::string_view kAutostartFailedPrefix = "设置开机自启失败: ";
constexpr std::string_view kLaneStopped = "the host is stopping";
constexpr std::string_view kLaneBusy = "另一个启用请求正在处理，请稍后重试";
// Enables that may wait for their derivation at once. Each holds a place of
// the server's connection table while it waits, and each adds a third of a
// second to the wait of those behind it: past this, an enable is answered at
// once, so a burst of them cannot keep the page out for long. (Checked before
// the job is queued, so concurrent enables may pass it by a few.)
constexpr std::size_t kMaxWaitingDerivations = 4;

// Copies of what the registration needs from the sign-in, taken under its lock.
struct SignedInUser {
  base::SecretString access_token;
  std::string user_sub;
};

std::optional<SignedInUser> signed_in_user(SetupContext& context) {
  std::lock_guard lock(context.login_mutex);
  const LoginSession& login = context.login;
  if (!login.access_token || !login.user_sub) return std::nullopt;
  return SignedInUser{login.access_token->clone(), *login.user_sub};
}

SetupResponse bad_request(std::string message) {
  return json_error(status::kBadRequest, std::move(message));
}

std::string with_prefix(std::string_view prefix, const std::string& text) {
  std::string message(prefix);
  message += text;
  return message;
}

// The device's proof for `nonce`, made under the host-state lock (a new
// device seed is drawn and saved here when none is stored).
std::expected<state::RegistrationProof, platform::IoError> sign_proof(SetupContext& context,
                                                                      std::string_view nonce,
                                                                      std::string_view user_sub) {
  return context.store->with_lock([&](state::HostStateStore& store) {
    return store.sign_device_registration(nonce, user_sub, kHostDeviceKind);
  });
}

// The verifier of `pin` (Argon2id, a third of a second of CPU), derived on
// the blocking lane: many enables at once queue there, one derivation at a
// time, and leave the workers to the page, the signalling and the sessions.
// A PIN the rules refuse is refused at once, without waiting its turn.
asio::awaitable<std::expected<session::PinVerifier, std::string>> derive_verifier(
    runtime::BlockingLane& lane, const base::SecretString& pin) {
  if (auto valid = session::validate_pin(pin.view()); !valid) {
    co_return std::unexpected(with_prefix(kBadPinPrefix, valid.error().message()));
  }
  if (lane.queued() >= kMaxWaitingDerivations) co_return std::unexpected(std::string(kLaneBusy));
  auto derive = [pin = pin.clone()] { return session::create_pin_verifier(pin.view()); };
  auto derived = co_await lane.run(std::move(derive));
  if (!derived) co_return std::unexpected(std::string(kLaneStopped));
  if (!*derived) co_return std::unexpected(with_prefix(kBadPinPrefix, derived->error().message()));
  co_return std::move(**derived);
}

// Stores the registration, then the PIN, in one hold of the host-state lock;
// the text of the first failure.
std::optional<std::string> store_registration_and_pin(SetupContext& context,
                                                      state::Registration registration,
                                                      session::PinVerifier verifier) {
  return context.store->with_lock([&](state::HostStateStore& store) -> std::optional<std::string> {
    if (auto saved = store.set_registration(std::move(registration)); !saved) {
      return saved.error().message();
    }
    if (auto saved = store.set_pin_verifier(std::move(verifier)); !saved) {
      return saved.error().message();
    }
    return std::nullopt;
  });
}

}  // namespace

asio::awaitable<SetupResponse> enable_host(SetupContext& context, std::string_view body) {
  SetupClientMaker make_client = make_setup_http_client;
  co_return co_await enable_host(context, body, std::move(make_client));
}

asio::awaitable<SetupResponse> enable_host(SetupContext& context, std::string_view body,
                                           SetupClientMaker make_client) {
  auto request = parse_enable_request(body);
  if (!request) co_return bad_request(request.error().message());

  auto user = signed_in_user(context);
  if (!user) co_return json_error(status::kUnauthorized, std::string(kNotSignedIn));

  const std::string host_name(base::trim_unicode_space(request->host_name));

  // A bad PIN is refused before anything is sent.
  auto verifier = co_await derive_verifier(context.blocking_lane, request->pin);
  if (!verifier) co_return bad_request(std::move(verifier.error()));

  auto client = make_client();
  if (!client) co_return bad_request(client.error().message());
  const std::string& api_base_url = context.settings.account_api_base_url;

  auto nonce =
      co_await request_registration_challenge(*client, api_base_url, user->access_token.view());
  if (!nonce) co_return bad_request(nonce.error().message());

  auto proof = sign_proof(context, *nonce, user->user_sub);
  if (!proof) co_return bad_request(proof.error().message());

  const DeviceRegistrationRequest registration_request{
      .name =
          host_name.empty() ? std::string_view(kFallbackComputerName) : std::string_view(host_name),
      .nonce = *nonce,
      .public_key = proof->public_key,
      .signature = proof->signature,
  };
  auto device = co_await register_device(*client, api_base_url, user->access_token.view(),
                                         registration_request);
  if (!device) co_return bad_request(device.error().message());

  state::Registration registration{
      .server_url = api_base_url,
      .device_id = std::move(device->device_id),
      .user_sub = std::move(user->user_sub),
      .name = device->name ? std::move(*device->name) : host_name,
      .device_token = std::move(device->device_token),
      .roster_key = std::move(device->roster_key),
      .roster_key_id = std::move(device->roster_key_id),
  };
  if (auto failed =
          store_registration_and_pin(context, std::move(registration), std::move(*verifier))) {
    co_return bad_request(std::move(*failed));
  }

  if (auto written = platform::set_autostart(context.exe, request->auto_start); !written) {
    co_return bad_request(with_prefix(kAutostartFailedPrefix, written.error().message()));
  }

  state::increment_registration(context.registration);
  co_return json_ok();
}

}  // namespace zentra::setup
