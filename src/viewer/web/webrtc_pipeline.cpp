#include "viewer/web/webrtc_pipeline.hpp"

#include <mutex>

namespace zentra::viewer {
namespace {

void ensure_gst() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// ICE asks the LAN's router for UPnP port mappings by default and holds the
// end of gathering, and with it the non-trickle answer, for up to 200 ms
// while it waits for the router. The host never opens ports on the router:
// it reaches the browser through its own candidates, STUN and TURN.
void without_port_mapping(GObject* ice_agent) {
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice_agent), "agent") == nullptr) return;
  const auto nice = gst::owned_property<gst::GObjectRef<GObject>>(ice_agent, "agent");
  if (nice == nullptr) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(nice.get()), "upnp") != nullptr) {
    g_object_set(nice.get(), "upnp", FALSE, nullptr);
  }
}

// Gathers on `local_addresses` only, where given.
void configure_ice_agent(GstElement* webrtc, const std::vector<std::string>& local_addresses) {
  const auto agent = gst::owned_property<gst::GObjectRef<GObject>>(webrtc, "ice-agent");
  if (agent == nullptr) return;
  for (const std::string& address : local_addresses) {
    gboolean added = FALSE;
    g_signal_emit_by_name(agent.get(), "add-local-ip-address", address.c_str(), &added);
  }
  without_port_mapping(agent.get());
}

// Nobody reads the pipeline's bus; without this its messages would pile up
// for the whole session. Failures reach the session as refused writes and
// connection states instead. A handler that drops a message owns it: each
// message holds its element, and one left behind keeps the whole pipeline
// (its ICE agent's thread and sockets) alive after the session.
void drop_bus_messages(GstElement* pipeline) {
  const gst::ObjectRef<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline)));
  gst_bus_set_sync_handler(
      bus.get(),
      [](GstBus*, GstMessage* message, gpointer) {
        gst_message_unref(message);
        return GST_BUS_DROP;
      },
      nullptr, nullptr);
}

}  // namespace

std::expected<WebRtcPipeline, base::TextError> make_webrtc_pipeline(
    const StackIceServers& ice, const std::vector<std::string>& local_addresses) {
  ensure_gst();
  gst::ObjectRef<GstElement> pipeline = gst::adopt_floating(gst_pipeline_new(nullptr));
  const gst::ObjectRef<GstElement> webrtc = gst::make_element("webrtcbin");
  if (pipeline == nullptr || webrtc == nullptr) {
    return std::unexpected(base::TextError("GStreamer webrtcbin is not available"));
  }
  gst_bin_add(GST_BIN(pipeline.get()), webrtc.get());
  gst_util_set_object_arg(G_OBJECT(webrtc.get()), "bundle-policy", "max-bundle");
  if (ice.stun) g_object_set(webrtc.get(), "stun-server", ice.stun->c_str(), nullptr);
  for (const std::string& turn : ice.turn) {
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtc.get(), "add-turn-server", turn.c_str(), &added);
    if (!added) return std::unexpected(base::TextError("the WebRTC stack refused a TURN server"));
  }
  configure_ice_agent(webrtc.get(), local_addresses);
  drop_bus_messages(pipeline.get());
  return WebRtcPipeline{std::move(pipeline), webrtc.get()};
}

}  // namespace zentra::viewer
