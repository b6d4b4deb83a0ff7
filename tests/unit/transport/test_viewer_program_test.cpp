#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "loopback_fixture.hpp"
#include "session/handshake.hpp"
#include "session/handshake_env.hpp"
#include "session/pin.hpp"
#include "support/memory_handshake_env.hpp"

namespace zentra::transport::testing {
namespace {

constexpr const char* kProgram = ZENTRA_BINARY_DIR "/tests/tools/test_viewer/zentra-test-viewer";

using NoStorage = zentra::testing::MemoryHandshakeEnv;

// Runs the program and returns its exit status and output lines.
std::pair<int, std::vector<std::string>> run_program(const std::string& arguments) {
  const std::string command = std::string(kProgram) + " " + arguments + " 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, {}};
  std::vector<std::string> lines;
  std::array<char, 512> line;
  while (std::fgets(line.data(), line.size(), pipe) != nullptr) {
    std::string text(line.data());
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(text);
  }
  const int status = ::pclose(pipe);
  return {WEXITSTATUS(status), lines};
}

using TestViewerProgramTest = LoopbackFixture;

TEST_F(TestViewerProgramTest, AuthenticatesWithAPinAndReportsTheMessagesItGets) {
  start();
  allow({viewer_.public_key});
  const auto verifier = session::create_pin_verifier("246810");
  ASSERT_TRUE(verifier);

  const std::string arguments = "--connect 127.0.0.1:" + std::to_string(address_.port()) +
                                " --seed " + base::to_hex(viewer_.seed.view()) + " --host-key " +
                                base::to_hex(host_.public_key) +
                                " --device-id viewer-1 --pin 246810 --messages 2";
  auto program = std::async(std::launch::async, [&] { return run_program(arguments); });

  auto accepted = accept();
  ASSERT_TRUE(accepted && *accepted && **accepted);
  Connected host = std::move(***accepted);
  auto stream = run(accept_control_stream(host.connection));
  ASSERT_TRUE(stream);
  session::HandshakeConfig config;
  config.expected_viewer_device_id = "viewer-1";
  config.pin_verifier = verifier->clone();
  config.binding = host.binding;
  config.lockout_policy = session::kViewerLockoutPolicy;
  session::HostHandshake handshake(std::move(config));
  NoStorage env;
  proto::FrameBuffer buffer;
  for (bool done = false; !done;) {
    auto message = run(recv_message(stream->recv, buffer));
    ASSERT_TRUE(message && *message);
    auto outcome = session::handshake_step(handshake, std::move(**message), env);
    done = !std::holds_alternative<session::HandshakeOutcome::Continue>(outcome.value);
    for (auto& reply : outcome.take_replies())
      ASSERT_TRUE(run(send_message(stream->send, reply)));
  }
  proto::VideoFrame frame;
  frame.sequence = 4;
  frame.data.assign(1000, 7);
  ASSERT_TRUE(run(send_message(stream->send, proto::Envelope{std::move(frame)})));
  run(finish_stream(stream->send, kWait));

  const auto [status, lines] = program.get();
  EXPECT_EQ(status, 0);
  const std::vector<std::string> expected = {
      "connected binding=" + base::to_hex(host.binding),
      "auth status=1 remaining=0 lockout=0 method=1",
      "message VideoFrame seq=4 bytes=1000",
      "end",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(TestViewerProgramTest, BadArgumentsAreAUsageError) {
  const std::string seed(64, '0');
  for (const std::string& arguments : {
           std::string("--connect nowhere"),
           std::string("--connect 127.0.0.1:1 --seed 00"),
           // A malformed pin would otherwise connect without checking the host.
           "--connect 127.0.0.1:1 --seed " + seed + " --host-key zz",
           "--connect 127.0.0.1:1 --seed " + seed + " --pin",
       }) {
    EXPECT_EQ(run_program(arguments).first, 2) << arguments;
  }
}

}  // namespace
}  // namespace zentra::transport::testing
