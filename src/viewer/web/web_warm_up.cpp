#include "viewer/web/web_warm_up.hpp"

#include <gst/gst.h>

#include <array>
#include <string>

namespace zentra::viewer {
namespace {

// The elements a browser session builds. Making one loads its plugin; making
// the DTLS decoder also makes the process's certificate, which the stack keeps
// for every later connection.
constexpr std::array<const char*, 12> kSessionElements = {
    "webrtcbin", "dtlsdec",    "dtlsenc", "dtlssrtpdec", "dtlssrtpenc", "nicesrc",
    "nicesink",  "rtph264pay", "appsrc",  "capsfilter",  "sctpenc",     "sctpdec",
};

}  // namespace

std::expected<void, base::TextError> warm_up_web_stack() {
  // Repeating the initialisation is harmless: GStreamer does it once.
  gst_init(nullptr, nullptr);
  for (const char* name : kSessionElements) {
    GstElement* element = gst_element_factory_make(name, nullptr);
    if (element == nullptr) {
      return std::unexpected(
          base::TextError(std::string("GStreamer element ") + name + " is not available"));
    }
    gst_object_unref(gst_object_ref_sink(element));
  }
  return {};
}

WebWarmUp WebWarmUp::start() {
  return WebWarmUp(std::jthread([] { (void)warm_up_web_stack(); }));
}

}  // namespace zentra::viewer
