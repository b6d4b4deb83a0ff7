#include "viewer/web/text_tap.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/sctp/sctpreceivemeta.h>

#include <exception>

#include "viewer/web/gst_handles.hpp"
#include "viewer/web/gst_weak_callback.hpp"

namespace zentra::viewer {
namespace {

constexpr std::string_view kSctpDecoder = "sctpdec";
// The decoder names its pads after their stream: "src_{stream}".
constexpr std::string_view kStreamPadPrefix = "src_";

}  // namespace

void TextTap::attach(GstElement* pipeline) {
  gst::connect_weak<&TextTap::on_element_added>(pipeline, "deep-element-added", weak_from_this());
}

std::string TextTap::whole(int stream, std::string_view cut) {
  std::lock_guard lock(mutex_);
  auto it = texts_.find(stream);
  if (it == texts_.end() || it->second.empty()) return std::string(cut);
  std::string text = std::move(it->second.front());
  it->second.pop_front();
  if (!text.starts_with(cut) || (text.size() > cut.size() && text[cut.size()] != '\0')) {
    return std::string(cut);
  }
  return text;
}

void TextTap::on_element_added(GstBin*, GstBin*, GstElement* element) {
  if (!gst::made_by(element, kSctpDecoder)) return;
  gst::connect_weak<&TextTap::on_decoder_pad_added>(element, "pad-added", weak_from_this());
}

void TextTap::on_decoder_pad_added(GstElement*, GstPad* pad) {
  const std::string pad_name = gst::text_of(gst::TextRef(gst_pad_get_name(pad)));
  if (!pad_name.starts_with(kStreamPadPrefix)) return;
  int stream = 0;
  try {
    stream = std::stoi(pad_name.substr(kStreamPadPrefix.size()));
  } catch (const std::exception&) {
    return;
  }
  gst::add_probe_weak<&TextTap::on_stream_buffer>(pad, GST_PAD_PROBE_TYPE_BUFFER, weak_from_this(),
                                                  stream);
}

GstPadProbeReturn TextTap::on_stream_buffer(int stream, GstPad*, GstPadProbeInfo* info) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr) return GST_PAD_PROBE_OK;
  const GstSctpReceiveMeta* meta = gst_sctp_buffer_get_receive_meta(buffer);
  if (meta == nullptr || (meta->ppid != kTextPpid && meta->ppid != kTextPartialPpid)) {
    return GST_PAD_PROBE_OK;
  }
  GstMapInfo map = GST_MAP_INFO_INIT;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  record(stream, std::string(reinterpret_cast<const char*>(map.data), map.size));
  gst_buffer_unmap(buffer, &map);
  return GST_PAD_PROBE_OK;
}

void TextTap::record(int stream, std::string text) {
  std::lock_guard lock(mutex_);
  auto& pending = texts_[stream];
  if (pending.size() >= kMaxPendingTexts) pending.pop_front();
  pending.push_back(std::move(text));
}

}  // namespace zentra::viewer
