// Readies the WebRTC stack before the first browser arrives: loads its plugins
// and makes the process's DTLS certificate, work the stack otherwise does
// inside the first answer a process gives. The network task starts it in the
// background; peers built while it runs simply share what it makes.
#pragma once

#include <expected>
#include <thread>

#include "base/error.hpp"

namespace zentra::viewer {

// Blocks while it works (up to a few hundred milliseconds the first time);
// any thread, any number of times, alongside WebPeer::create. Fails only when
// the stack lacks an element a browser session needs.
std::expected<void, base::TextError> warm_up_web_stack();

// Runs warm_up_web_stack on a thread of its own; a failure is left for the
// first session to report. Dropping the handle waits for the thread.
class WebWarmUp {
 public:
  static WebWarmUp start();

 private:
  explicit WebWarmUp(std::jthread thread) : thread_(std::move(thread)) {}
  std::jthread thread_;
};

}  // namespace zentra::viewer
