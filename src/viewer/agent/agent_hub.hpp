// The meeting point between the one capture agent and the viewer sessions:
// the agent pipe attaches the agent's outbound queue and hands it every agent
// message; a viewer session attaches for an `AgentSession` (the newest one
// wins) and sends its input through the hub. Shared by the agent pipe server,
// the QUIC and browser sessions and the update hand-over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "proto/messages.hpp"
#include "runtime/queue.hpp"

namespace zentra::viewer {

// Capacity of one agent connection's outbound queue and of a session's queue.
inline constexpr std::size_t kAgentQueueCapacity = 128;
inline constexpr std::size_t kSessionQueueCapacity = 12;
// Keys one viewer may hold down at once: every (scancode byte, extended)
// pair of a real keyboard. A press of one more key is refused, so a viewer
// cannot grow the set (and the release sent at its end) without bound.
inline constexpr std::size_t kMaxHeldKeys = 256;

// One item of the agent queue.
struct AgentOutbound {
  // One envelope, written as one frame.
  struct Message {
    proto::Envelope envelope;
  };
  // Key releases, each written as its own frame, all in one write.
  struct ReleaseKeys {
    std::vector<proto::KeyEvent> keys;
  };
  std::variant<Message, ReleaseKeys> item;
};

using AgentSender = runtime::QueueSender<AgentOutbound>;
using AgentReceiver = runtime::QueueReceiver<AgentOutbound>;
using SessionSender = runtime::QueueSender<proto::Envelope>;
using SessionReceiver = runtime::QueueReceiver<proto::Envelope>;

// Names the agent connection that attached; detaching needs it, so a
// connection that ends late cannot take down a newer agent's link.
using AgentConnectionId = std::uint64_t;

class AgentHub;
class AgentSession;

std::shared_ptr<AgentHub> agent_hub_new();
AgentConnectionId hub_attach_agent(AgentHub& hub, AgentSender tx);
void hub_from_agent(AgentHub& hub, proto::Envelope envelope);
void hub_detach_agent(AgentHub& hub, AgentConnectionId connection);
AgentSession hub_attach_session(const std::shared_ptr<AgentHub>& hub);
bool hub_to_agent(AgentSession& session, proto::Envelope envelope);
bool agent_attached(const AgentHub& hub);

class AgentHub {
 public:
  AgentHub() = default;
  AgentHub(const AgentHub&) = delete;
  AgentHub& operator=(const AgentHub&) = delete;

 private:
  friend AgentConnectionId hub_attach_agent(AgentHub& hub, AgentSender tx);
  friend void hub_from_agent(AgentHub& hub, proto::Envelope envelope);
  friend void hub_detach_agent(AgentHub& hub, AgentConnectionId connection);
  friend AgentSession hub_attach_session(const std::shared_ptr<AgentHub>& hub);
  friend bool hub_to_agent(AgentSession& session, proto::Envelope envelope);
  friend bool agent_attached(const AgentHub& hub);
  friend class AgentSession;

  // Ordered by scancode, then not-extended before extended.
  using KeyId = std::pair<std::uint32_t, bool>;

  // Caller holds the mutex.
  void release_keys();
  void forward_video(proto::Envelope envelope, bool keyframe);
  bool try_send_agent(proto::Envelope envelope);

  mutable std::mutex mutex_;
  std::optional<proto::Envelope> cached_display_list_;
  std::optional<proto::Envelope> cached_video_config_;
  std::optional<AgentSender> agent_tx_;
  AgentConnectionId agent_connection_ = 0;
  AgentConnectionId last_connection_ = 0;
  std::optional<SessionSender> session_tx_;
  std::uint64_t session_id_ = 0;
  std::map<KeyId, proto::KeyEvent> held_keys_;
  bool awaiting_keyframe_ = false;
  bool keyframe_requested_ = false;
};

// One viewer session's claim on the agent. While it is current its queue
// carries the agent's messages; once displaced the queue ends after its
// items are drained. Destroying it releases the keys the viewer still holds.
class AgentSession {
 public:
  AgentSession(AgentSession&& other) noexcept = default;
  AgentSession& operator=(AgentSession&& other) noexcept;
  AgentSession(const AgentSession&) = delete;
  AgentSession& operator=(const AgentSession&) = delete;
  ~AgentSession() { agent_session_drop(); }

  std::uint64_t session_id() const { return session_id_; }
  SessionReceiver& rx() { return rx_; }

 private:
  friend AgentSession hub_attach_session(const std::shared_ptr<AgentHub>& hub);
  friend bool hub_to_agent(AgentSession& session, proto::Envelope envelope);

  AgentSession(std::shared_ptr<AgentHub> hub, std::uint64_t session_id, SessionReceiver rx)
      : hub_(std::move(hub)), session_id_(session_id), rx_(std::move(rx)) {}
  void agent_session_drop();

  std::shared_ptr<AgentHub> hub_;
  std::uint64_t session_id_;
  SessionReceiver rx_;
};

}  // namespace zentra::viewer
