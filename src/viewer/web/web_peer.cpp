#include "viewer/web/web_peer.hpp"

#include "platform/allocator.hpp"
#include "viewer/web/web_peer_core.hpp"

namespace zentra::viewer {

std::expected<std::shared_ptr<WebPeer>, base::TextError> WebPeer::create(
    asio::any_io_executor executor, const WebPeerOptions& options) {
  auto core = Core::create(std::move(executor), options);
  if (!core) return std::unexpected(core.error());
  return std::shared_ptr<WebPeer>(new WebPeer(std::move(*core)));
}

WebPeer::~WebPeer() {
  core_->stop_pipeline();
  core_.reset();
  // The pipeline's streaming threads have ended and, unless a queued callback
  // holds it a moment longer, the pipeline has gone with the core: give the
  // memory they freed in their arenas back, so a host that has served many
  // browser sessions returns to its idle size.
  platform::return_free_memory();
}

void WebPeer::on_data_channel(ChannelHandler handler) {
  core_->on_data_channel(std::move(handler));
}

void WebPeer::on_state(StateHandler handler) {
  core_->on_state(std::move(handler));
}

PeerState WebPeer::state() const {
  return core_->state();
}

asio::awaitable<std::expected<WebAnswer, base::TextError>> WebPeer::answer(
    std::string offer, Fingerprint offer_fingerprint) {
  return core_->answer(std::move(offer), offer_fingerprint);
}

runtime::QueueReceiver<KeyframeSignal> WebPeer::take_keyframe_requests() {
  return core_->take_keyframe_requests();
}

asio::awaitable<std::expected<void, base::TextError>> WebPeer::write_sample(
    base::Bytes data, std::uint64_t duration_us) {
  return core_->write_sample(std::move(data), duration_us);
}

asio::awaitable<void> WebPeer::close() {
  return core_->close();
}

}  // namespace zentra::viewer
