#include "viewer/quic/quic_accept_loop.hpp"

#include <utility>
#include <variant>

#include "runtime/deadline.hpp"
#include "runtime/rejection_log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/signals.hpp"
#include "runtime/strand.hpp"
#include "viewer/quic/quic_transport_link.hpp"

namespace zentra::viewer {
namespace {

constexpr std::uint64_t kApplicationNoError = 0;
constexpr std::string_view kRejectionLogComponent = "quic";

}  // namespace

asio::awaitable<void> quic_accept_loop(transport::ServerEndpoint endpoint, QuicSessionShared shared,
                                       NetworkStopWatch stop) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  runtime::RejectionLog rejections(kRejectionLogComponent);
  for (;;) {
    // The sleep only wakes the loop to write a held-back summary.
    auto event = co_await runtime::select(endpoint.accept(), runtime::stop_branch(stop),
                                          runtime::sleep_branch(rejections.interval()));
    const auto now = runtime::now();
    if (auto line = rejections.summary(now)) runtime::log_line(shared.logger, std::move(*line));
    // The cycle stopped (whatever the value) or its sender is gone.
    if (std::holds_alternative<runtime::Stopped>(event)) break;
    if (std::holds_alternative<runtime::Elapsed>(event)) continue;
    auto& accepted = std::get<transport::ServerEndpoint::AcceptOutput>(event);
    if (!accepted) break;  // the endpoint was closed
    if (!*accepted) {
      if (auto line = rejections.rejected(accepted->error().message(), now)) {
        runtime::log_line(shared.logger, std::move(*line));
      }
      continue;
    }
    // Each session gets a strand: its relay's activities share the stream.
    runtime::spawn(runtime::connection_strand(executor),
                   quic_viewer_session(quic_viewer_from(std::move(**accepted)), shared, stop));
  }
  endpoint.close(kApplicationNoError, kEndpointCloseReason);
}

asio::awaitable<void> quic_accept_loop(runtime::Logger logger, transport::ServerEndpoint endpoint,
                                       state::HostStateHandle store, ViewerDirectory directory,
                                       std::shared_ptr<AgentHub> hub, platform::SasCallback sas,
                                       NetworkStopWatch stop) {
  QuicSessionShared shared{std::move(store), std::move(directory), std::move(hub),
                           std::move(sas),   std::move(logger),    QuicSessionTimings{}};
  co_await quic_accept_loop(std::move(endpoint), std::move(shared), std::move(stop));
}

}  // namespace zentra::viewer
