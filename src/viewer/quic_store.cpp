#include "viewer/quic_store.hpp"

#include <utility>

namespace zentra::viewer {
namespace {

class SharedStateAccess final : public HostStateAccess {
 public:
  explicit SharedStateAccess(state::HostStateHandle store) : store_(std::move(store)) {}

  HostIdentity read_identity() override {
    auto locked = store_->lock();
    HostIdentity identity;
    if (const auto& registration = locked->state.registration) {
      identity.device_id = registration->device_id;
      identity.display_name = registration->name;
    }
    if (const auto& pin = locked->state.pin) identity.pin_verifier = pin->clone();
    return identity;
  }

  void with_env(const std::function<void(session::HandshakeEnv&)>& use) override {
    auto locked = store_->lock();
    use(*locked);
  }

 private:
  state::HostStateHandle store_;
};

}  // namespace

std::shared_ptr<HostStateAccess> host_state_access(state::HostStateHandle store) {
  return std::make_shared<SharedStateAccess>(std::move(store));
}

}  // namespace zentra::viewer
