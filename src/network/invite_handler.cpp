#include "network/invite_handler.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "runtime/log_excerpt.hpp"
#include "viewer/web/web_ice.hpp"

namespace zentra::network {

namespace {

using cloud::InviteOutcome;
using cloud::invite_outcome::QuicEndpoint;
using cloud::invite_outcome::Reject;
using cloud::invite_outcome::SdpAnswer;

constexpr std::string_view kHostBusy = "host busy";
constexpr std::string_view kWebSetupFailedLine = "web: session setup failed: ";
constexpr std::string_view kRefreshFailedLine = "network: device refresh on invite failed: ";

InviteOutcome reject(std::string_view reason) {
  return Reject{std::string(reason)};
}

bool pin_is_set(state::SharedHostState& store) {
  return store.with_lock(
      [](const state::HostStateStore& locked) { return locked.state().pin.has_value(); });
}

// The EasyTier address when the runner is running with a dotted-quad IPv4.
std::optional<std::array<std::uint8_t, 4>> et_address(
    const runtime::WatchReceiver<cloud::EtStatus>& et) {
  const cloud::EtStatus status = et.borrow();
  const auto* running = std::get_if<cloud::et_state::Running>(&status);
  if (running == nullptr) return std::nullopt;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address_v4(running->ipv4, ec);
  if (ec) return std::nullopt;
  return address.to_bytes();
}

asio::awaitable<InviteOutcome> browser_invite(const InviteContext& context,
                                              const cloud::Outbound& invite) {
  std::optional<std::string> offer = cloud::outbound_data_text(invite, "sdp");
  if (!offer) co_return reject(kRejectMissingOffer);
  std::optional<runtime::Permit> permit = context.session_slots->try_acquire();
  if (!permit) co_return reject(host_busy_reason());

  auto servers = co_await context.api.fetch_ice_servers();
  if (!servers) {
    permit->release();
    runtime::log_line(context.logger, std::string(kWebSetupFailedLine) +
                                          runtime::log_excerpt(servers.error().message()));
    co_return reject(kRejectSetupFailed);
  }
  std::vector<viewer::IceServer> ice = viewer::map_ice_servers(std::move(*servers));
  // start_web_session gives the permit back itself when it fails.
  auto answer = co_await viewer::start_web_session(std::move(*offer), std::move(ice), context.store,
                                                   context.hub, context.stop, std::move(*permit),
                                                   context.web_options);
  if (!answer) {
    runtime::log_line(context.logger, std::string(kWebSetupFailedLine) +
                                          runtime::log_excerpt(answer.error().message()));
    co_return reject(kRejectSetupFailed);
  }
  co_return SdpAnswer{std::move(*answer)};
}

asio::awaitable<InviteOutcome> quic_invite(const InviteContext& context) {
  auto devices = co_await context.api.list_devices();
  if (devices) {
    viewer::update_viewer_directory(context.directory, *devices, *context.store);
  } else {
    runtime::log_line(context.logger, std::string(kRefreshFailedLine) +
                                          runtime::log_excerpt(devices.error().message()));
  }
  auto address = et_address(context.et_status);
  if (!address) co_return reject(kRejectEtNotReady);
  co_return QuicEndpoint{*address, context.quic_port};
}

}  // namespace

std::string_view host_busy_reason() {
  return kHostBusy;
}

asio::awaitable<cloud::InviteOutcome> handle_invite(const InviteContext& context,
                                                    const cloud::Outbound& invite) {
  if (!pin_is_set(*context.store)) co_return reject(kRejectPinNotSet);
  if (cloud::outbound_data_text(invite, "transport") == kBrowserTransport) {
    co_return co_await browser_invite(context, invite);
  }
  co_return co_await quic_invite(context);
}

cloud::InviteHandler box_handle_invite(std::shared_ptr<const InviteContext> context) {
  return [context = std::move(context)](
             const cloud::Outbound& invite) -> asio::awaitable<cloud::InviteOutcome> {
    return handle_invite(*context, invite);
  };
}

}  // namespace zentra::network
