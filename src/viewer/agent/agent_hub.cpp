#include "viewer/agent/agent_hub.hpp"

#include <string>

namespace zentra::viewer {
namespace {

// Free slots an item needs in its queue. A pure pointer move is the most
// frequent and least important input, so it leaves the most room for the rest;
// a video frame leaves room for the small messages that follow it.
constexpr std::size_t kAgentHeadroom = 2;
constexpr std::size_t kPointerMoveHeadroom = 9;
constexpr std::size_t kVideoFrameHeadroom = 4;

constexpr const char* kSessionSwitchingText = "desktop session switching";

proto::Envelope keyframe_request() {
  return proto::Envelope{proto::KeyframeRequest{}};
}

bool is_pure_pointer_move(const proto::Envelope& envelope) {
  const auto* pointer = std::get_if<proto::PointerEvent>(&envelope.msg);
  return pointer != nullptr && pointer->button == proto::PointerButton::None &&
         pointer->wheel_x == 0 && pointer->wheel_y == 0;
}

// A key press that can be undone by its scancode; text input and events
// without a scancode are not.
const proto::KeyEvent* tracked_key(const proto::Envelope& envelope) {
  const auto* key = std::get_if<proto::KeyEvent>(&envelope.msg);
  if (key == nullptr || !key->text.empty() || key->scancode == 0) return nullptr;
  return key;
}

}  // namespace

std::shared_ptr<AgentHub> agent_hub_new() {
  return std::make_shared<AgentHub>();
}

bool AgentHub::try_send_agent(proto::Envelope envelope) {
  return agent_tx_->try_send(AgentOutbound{AgentOutbound::Message{std::move(envelope)}})
      .has_value();
}

void AgentHub::release_keys() {
  auto held = std::exchange(held_keys_, {});
  if (!agent_tx_ || held.empty()) return;
  AgentOutbound::ReleaseKeys release;
  release.keys.reserve(held.size());
  for (auto& [id, key] : held) {
    key.pressed = false;
    release.keys.push_back(std::move(key));
  }
  // No headroom rule: releasing stuck keys matters more than any input.
  (void)agent_tx_->try_send(AgentOutbound{std::move(release)});
}

AgentConnectionId hub_attach_agent(AgentHub& hub, AgentSender tx) {
  std::lock_guard lock(hub.mutex_);
  if (hub.session_tx_) {
    // A viewer is waiting for pictures from the agent that just arrived.
    (void)tx.try_send(AgentOutbound{AgentOutbound::Message{keyframe_request()}});
  }
  // Replacing the sender closes an older connection's queue, which ends it.
  hub.agent_tx_ = std::move(tx);
  hub.agent_connection_ = ++hub.last_connection_;
  return hub.agent_connection_;
}

void hub_detach_agent(AgentHub& hub, AgentConnectionId connection) {
  std::optional<SessionSender> notify;
  {
    std::lock_guard lock(hub.mutex_);
    if (!hub.agent_tx_ || hub.agent_connection_ != connection) return;
    hub.agent_tx_.reset();
    hub.agent_connection_ = 0;
    // The agent is gone; there is nobody to release the keys at.
    hub.held_keys_.clear();
    hub.cached_display_list_.reset();
    hub.cached_video_config_.reset();
    hub.awaiting_keyframe_ = false;
    hub.keyframe_requested_ = false;
    notify = hub.session_tx_;
  }
  if (notify) {
    (void)notify->try_send(
        proto::Envelope{proto::Notice{proto::NoticeKind::SessionSwitching, kSessionSwitchingText}});
  }
}

void AgentHub::forward_video(proto::Envelope envelope, bool keyframe) {
  if (session_tx_->free_slots() < kVideoFrameHeadroom) {
    // A new congestion episode: wait for a keyframe and ask for one afresh.
    awaiting_keyframe_ = true;
    keyframe_requested_ = false;
    return;
  }
  if (!awaiting_keyframe_ || keyframe) {
    awaiting_keyframe_ = false;
    keyframe_requested_ = false;
    (void)session_tx_->try_send(std::move(envelope));
    return;
  }
  // A frame that depends on pictures the viewer never got is useless to it.
  if (!keyframe_requested_ && agent_tx_ && agent_tx_->free_slots() >= kAgentHeadroom) {
    keyframe_requested_ = try_send_agent(keyframe_request());
  }
}

void hub_from_agent(AgentHub& hub, proto::Envelope envelope) {
  std::lock_guard lock(hub.mutex_);
  if (std::holds_alternative<proto::DisplayList>(envelope.msg)) {
    hub.cached_display_list_ = proto::clone_envelope(envelope);
  } else if (std::holds_alternative<proto::VideoConfig>(envelope.msg)) {
    hub.cached_video_config_ = proto::clone_envelope(envelope);
  }
  if (!hub.session_tx_) return;
  if (const auto* frame = std::get_if<proto::VideoFrame>(&envelope.msg)) {
    const bool keyframe = frame->keyframe;
    hub.forward_video(std::move(envelope), keyframe);
    return;
  }
  (void)hub.session_tx_->try_send(std::move(envelope));
}

AgentSession hub_attach_session(const std::shared_ptr<AgentHub>& hub) {
  auto [tx, rx] = runtime::make_queue<proto::Envelope>(kSessionQueueCapacity);
  std::lock_guard lock(hub->mutex_);
  // Keys the previous viewer still holds must not stay pressed for the next.
  hub->release_keys();
  ++hub->session_id_;
  hub->awaiting_keyframe_ = false;
  hub->keyframe_requested_ = false;
  // Replayed under the same lock that installs the queue, so no agent message
  // can overtake them.
  if (hub->cached_display_list_)
    (void)tx.try_send(proto::clone_envelope(*hub->cached_display_list_));
  if (hub->cached_video_config_)
    (void)tx.try_send(proto::clone_envelope(*hub->cached_video_config_));
  // Dropping the previous sender ends the displaced session's queue.
  hub->session_tx_ = std::move(tx);
  if (hub->agent_tx_ && hub->agent_tx_->free_slots() >= kAgentHeadroom) {
    (void)hub->try_send_agent(keyframe_request());
  }
  return AgentSession(hub, hub->session_id_, std::move(rx));
}

bool hub_to_agent(AgentSession& session, proto::Envelope envelope) {
  AgentHub& hub = *session.hub_;
  std::lock_guard lock(hub.mutex_);
  if (hub.session_id_ != session.session_id_ || !hub.agent_tx_) return false;
  const std::size_t needed = is_pure_pointer_move(envelope) ? kPointerMoveHeadroom : kAgentHeadroom;
  if (hub.agent_tx_->free_slots() < needed) return false;
  std::optional<proto::KeyEvent> key;
  if (const auto* tracked = tracked_key(envelope)) key = *tracked;
  if (key && key->pressed && hub.held_keys_.size() >= kMaxHeldKeys &&
      !hub.held_keys_.contains(AgentHub::KeyId{key->scancode, key->extended})) {
    return false;
  }
  if (!hub.try_send_agent(std::move(envelope))) return false;
  if (key) {
    const AgentHub::KeyId id{key->scancode, key->extended};
    if (key->pressed) {
      hub.held_keys_.insert_or_assign(id, std::move(*key));
    } else {
      hub.held_keys_.erase(id);
    }
  }
  return true;
}

bool agent_attached(const AgentHub& hub) {
  std::lock_guard lock(hub.mutex_);
  return hub.agent_tx_.has_value();
}

AgentSession& AgentSession::operator=(AgentSession&& other) noexcept {
  if (this != &other) {
    agent_session_drop();
    hub_ = std::move(other.hub_);
    session_id_ = other.session_id_;
    rx_ = std::move(other.rx_);
  }
  return *this;
}

void AgentSession::agent_session_drop() {
  if (!hub_) return;
  std::lock_guard lock(hub_->mutex_);
  // A displaced session no longer owns anything in the hub.
  if (hub_->session_id_ != session_id_) return;
  hub_->release_keys();
  hub_->session_tx_.reset();
}

}  // namespace zentra::viewer
