// The texts that the host and every viewer must spell alike. The host and
// the test viewer share the code's constants, so a typo there would pass
// every other test and break every real viewer: each is pinned here as it is
// written on the wire.
#include <gtest/gtest.h>

#include <string>

#include "loopback_fixture.hpp"
#include "transport/tls_context.hpp"

namespace zentra::transport::testing {
namespace {

TEST(WireLiterals, SpelledAsOnTheWire) {
  EXPECT_EQ(std::string(kAlpn), "zentra/1");
  EXPECT_EQ(std::string(detail::kExporterLabel), "EXPORTER-zentra-v1-binding");
  EXPECT_EQ(std::string(kViewerRefusedText), "viewer key is not a device of this account");
  EXPECT_EQ(kLanPort, 47000);
}

using WireLiteralsOnLoopback = LoopbackFixture;

// A viewer that offers the protocol name as written, not through the
// shared constant, is admitted.
TEST_F(WireLiteralsOnLoopback, ViewerOfferingTheLiteralAlpnIsAdmitted) {
  start();
  allow({viewer_.public_key});
  auto options = viewer_options();
  options.alpn = {"zentra/1"};
  auto viewer = connect(std::move(options));
  ASSERT_TRUE(viewer) << viewer.error().message();
  auto accepted = accept();
  ASSERT_TRUE(accepted && *accepted && **accepted);
}

}  // namespace
}  // namespace zentra::transport::testing
