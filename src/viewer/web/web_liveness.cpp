#include "viewer/web/web_liveness.hpp"

#include <gst/gst.h>

#include <algorithm>
#include <string_view>

#include "runtime/deadline.hpp"
#include "viewer/web/gst_handles.hpp"

namespace zentra::viewer {
namespace {

constexpr std::chrono::milliseconds kShortestPoll{1};
// The source element of webrtcbin's ICE transport.
constexpr std::string_view kIceSource = "nicesrc";

bool count_packets_from(GstElement* source, const std::shared_ptr<PeerLiveness>& liveness) {
  GstPad* pad = gst_element_get_static_pad(source, "src");
  if (pad == nullptr) return false;
  gst_pad_add_probe(
      pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      [](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
        (*static_cast<std::shared_ptr<PeerLiveness>*>(data))->heard();
        return GST_PAD_PROBE_OK;
      },
      new std::shared_ptr<PeerLiveness>(liveness),
      [](gpointer data) { delete static_cast<std::shared_ptr<PeerLiveness>*>(data); });
  gst_object_unref(pad);
  return true;
}

}  // namespace

void PeerLiveness::start(runtime::TimePoint now) {
  seen_ = received_.load(std::memory_order_relaxed);
  last_heard_ = now;
}

bool PeerLiveness::silent(runtime::TimePoint now) {
  const std::uint64_t received = received_.load(std::memory_order_relaxed);
  if (received != seen_) {
    seen_ = received;
    last_heard_ = now;
    return false;
  }
  return now - last_heard_ >= limit_;
}

runtime::Duration PeerLiveness::poll_interval() const {
  return std::max<runtime::Duration>(limit_ / kSilenceLooksPerLimit, kShortestPoll);
}

bool count_incoming_packets(GstElement* webrtcbin, const std::shared_ptr<PeerLiveness>& liveness) {
  bool found = false;
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(webrtcbin));
  GValue item = G_VALUE_INIT;
  for (bool more = true; more;) {
    switch (gst_iterator_next(elements, &item)) {
      case GST_ITERATOR_OK: {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        if (gst::made_by(element, kIceSource)) {
          found = count_packets_from(element, liveness) || found;
        }
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        // A second probe on a source seen before only counts its packets twice.
        gst_iterator_resync(elements);
        break;
      default:
        more = false;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
  return found;
}

asio::awaitable<bool> until_silent(std::shared_ptr<PeerLiveness> liveness,
                                   std::function<bool()> over) {
  for (;;) {
    co_await runtime::sleep_for(liveness->poll_interval());
    if (over()) co_return false;
    if (liveness->silent(runtime::now())) co_return true;
  }
}

}  // namespace zentra::viewer
