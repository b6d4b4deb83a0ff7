// Callbacks of the stack's threads that reach an object weakly: while the
// object lives they forward to its method (with any bound value first), once
// it is gone they do nothing and a probe lets the data pass; the closure's
// data goes with the handler (the leak checker sees it otherwise).
#include "viewer/web/gst_weak_callback.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "viewer/web/gst_handles.hpp"

namespace zentra::viewer {
namespace {

struct Seen {
  std::vector<std::string> added;
  std::vector<int> probed;
  int delivered = 0;
};

class Listener {
 public:
  explicit Listener(std::shared_ptr<Seen> seen, GstPadProbeReturn verdict = GST_PAD_PROBE_OK)
      : seen_(std::move(seen)), verdict_(verdict) {}

  void on_element_added(GstBin*, GstElement* element) {
    seen_->added.emplace_back(GST_OBJECT_NAME(element));
  }
  GstPadProbeReturn on_buffer(int tag, GstPad*, GstPadProbeInfo*) {
    seen_->probed.push_back(tag);
    return verdict_;
  }

 private:
  std::shared_ptr<Seen> seen_;
  GstPadProbeReturn verdict_;
};

// A source pad linked to a sink pad that counts what it is given.
struct LinkedPads {
  gst::ObjectRef<GstPad> src = gst::adopt_floating(gst_pad_new("src", GST_PAD_SRC));
  gst::ObjectRef<GstPad> sink = gst::adopt_floating(gst_pad_new("sink", GST_PAD_SINK));

  explicit LinkedPads(Seen& seen) {
    gst_pad_set_chain_function_full(
        sink.get(),
        [](GstPad* pad, GstObject*, GstBuffer* buffer) {
          ++static_cast<Seen*>(GST_PAD_CAST(pad)->chaindata)->delivered;
          gst_buffer_unref(buffer);
          return GST_FLOW_OK;
        },
        &seen, nullptr);
    gst_pad_set_active(src.get(), TRUE);
    gst_pad_set_active(sink.get(), TRUE);
    EXPECT_EQ(gst_pad_link(src.get(), sink.get()), GST_PAD_LINK_OK);
  }
  ~LinkedPads() {
    gst_pad_set_active(src.get(), FALSE);
    gst_pad_set_active(sink.get(), FALSE);
  }
  void push() { gst_pad_push(src.get(), gst_buffer_new()); }
};

class GstWeakCallback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_F(GstWeakCallback, ASignalReachesItsObjectOnlyWhileItLives) {
  auto seen = std::make_shared<Seen>();
  auto listener = std::make_shared<Listener>(seen);
  const auto bin = gst::adopt_floating(gst_bin_new("bin"));
  gst::connect_weak<&Listener::on_element_added>(bin.get(), "element-added",
                                                 std::weak_ptr(listener));

  gst_bin_add(GST_BIN(bin.get()), gst_element_factory_make("identity", "first"));
  listener.reset();
  gst_bin_add(GST_BIN(bin.get()), gst_element_factory_make("identity", "second"));

  EXPECT_EQ(seen->added, std::vector<std::string>{"first"});
}

TEST_F(GstWeakCallback, AProbeGetsItsBoundValueAndLetsDataPassOnceItsObjectIsGone) {
  auto seen = std::make_shared<Seen>();
  auto dropper = std::make_shared<Listener>(seen, GST_PAD_PROBE_DROP);
  LinkedPads pads(*seen);
  constexpr int kTag = 7;
  gst::add_probe_weak<&Listener::on_buffer>(pads.src.get(), GST_PAD_PROBE_TYPE_BUFFER,
                                            std::weak_ptr(dropper), kTag);

  pads.push();
  EXPECT_EQ(seen->probed, std::vector<int>{kTag});
  EXPECT_EQ(seen->delivered, 0);

  dropper.reset();
  pads.push();
  EXPECT_EQ(seen->probed, std::vector<int>{kTag});
  EXPECT_EQ(seen->delivered, 1);
}

}  // namespace
}  // namespace zentra::viewer
