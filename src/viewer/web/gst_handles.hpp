// Internal to the browser wing: owned GLib and GStreamer references, released
// on every path, and the small reads around them. The peer connection, its
// data channels, its text tap and the pipeline hooks of tests use them.
#pragma once

// webrtcbin's library calls its API unstable; the build pins GStreamer 1.22.
#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <memory>
#include <string>
#include <string_view>

namespace zentra::viewer::gst {

// Calls the library's release function of a handle; never called on null.
template <auto Release>
struct Releaser {
  template <class T>
  void operator()(T* handle) const noexcept {
    Release(handle);
  }
};

template <class T, auto Release>
using Owned = std::unique_ptr<T, Releaser<Release>>;

// Caps, promises and the other mini objects: their own unref functions are
// inline, so the generic one stands in for them.
struct MiniObjectReleaser {
  void operator()(void* handle) const noexcept {
    gst_mini_object_unref(GST_MINI_OBJECT_CAST(handle));
  }
};
template <class T>
using MiniObjectRef = std::unique_ptr<T, MiniObjectReleaser>;

// A reference to a GstObject (elements, pads, buses, clocks, transports).
template <class T>
using ObjectRef = Owned<T, gst_object_unref>;
// A reference to a plain GObject.
template <class T>
using GObjectRef = Owned<T, g_object_unref>;
using CapsRef = MiniObjectRef<GstCaps>;
using PromiseRef = MiniObjectRef<GstPromise>;
using SdpMessageRef = Owned<GstSDPMessage, gst_sdp_message_free>;
using DescriptionRef = Owned<GstWebRTCSessionDescription, gst_webrtc_session_description_free>;
using ErrorRef = Owned<GError, g_error_free>;
using BytesRef = Owned<GBytes, g_bytes_unref>;
using TextRef = Owned<gchar, g_free>;

// Takes over a new object whose reference may be floating (elements,
// pipelines): a bin it is added to takes one of its own, so every path may
// drop this one.
template <class T>
ObjectRef<T> adopt_floating(T* object) {
  if (object != nullptr) gst_object_ref_sink(object);
  return ObjectRef<T>(object);
}

// An element of `factory`; null when GStreamer has none.
inline ObjectRef<GstElement> make_element(const char* factory) {
  return adopt_floating(gst_element_factory_make(factory, nullptr));
}

// A property that GObject hands over with a reference or a copy: null when
// unset.
template <class Ref>
Ref owned_property(gpointer object, const char* name) {
  typename Ref::pointer value = nullptr;
  g_object_get(object, name, &value, nullptr);
  return Ref(value);
}

// A property of plain value type; `fallback` when the object leaves it unset.
template <class T>
T property(gpointer object, const char* name, T fallback) {
  T value = fallback;
  g_object_get(object, name, &value, nullptr);
  return value;
}

// A library-allocated text as a string; empty when there is none.
inline std::string text_of(const TextRef& text) {
  return text != nullptr ? std::string(text.get()) : std::string();
}

// Whether `element` was made by the factory named `factory_name`.
inline bool made_by(GstElement* element, std::string_view factory_name) {
  GstElementFactory* factory = gst_element_get_factory(element);
  return factory != nullptr &&
         std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory))) == factory_name;
}

}  // namespace zentra::viewer::gst
