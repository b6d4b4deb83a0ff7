#include "platform/sas.hpp"

#include <gtest/gtest.h>

namespace zentra::platform {
namespace {

TEST(SendSas, FailsWithTheLoadersErrorWhereTheLibraryIsMissing) {
  auto sent = send_sas();
  ASSERT_FALSE(sent.has_value());
  // The loader names the file it could not open.
  EXPECT_NE(sent.error().message().find("sas.dll"), std::string::npos) << sent.error().message();
  // A second attempt fails the same way rather than crashing on a stale state.
  EXPECT_FALSE(send_sas().has_value());
}

TEST(SendSas, AMissingEntryPointIsNamed) {
  // The C library loads on every Linux system and has no such entry point.
  auto sent = send_sas_from("libc.so.6");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "SendSAS not found in libc.so.6");
}

}  // namespace
}  // namespace zentra::platform
