// A start-up error of the host: its text is what `async_main` prints after
// "zentra-host: " before the process ends with exit code 1.
#pragma once

#include <string>

namespace zentra::host {

class HostError {
 public:
  explicit HostError(std::string text) : text_(std::move(text)) {}
  const std::string& message() const { return text_; }

 private:
  std::string text_;
};

}  // namespace zentra::host
