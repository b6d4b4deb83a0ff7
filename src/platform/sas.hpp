// The secure attention sequence (Ctrl+Alt+Del) sent on a viewer's request.
// It is looked up at run time in the system library "sas.dll" (entry point
// "SendSAS"); where that library does not exist the call fails with the
// loader's error, which the viewer session logs and survives.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace zentra::platform {

// Why the sequence could not be sent: the loader's error, or the missing
// entry point.
class SasError {
 public:
  explicit SasError(std::string text) : text_(std::move(text)) {}
  const std::string& message() const { return text_; }

 private:
  std::string text_;
};

inline constexpr const char* kSasLibrary = "sas.dll";
inline constexpr const char* kSasEntryPoint = "SendSAS";

// Loads "sas.dll" (it stays loaded), looks up "SendSAS" and calls it for the
// machine rather than the user.
std::expected<void, SasError> send_sas();

// The same with another library name, so that the lookup paths can be tested.
std::expected<void, SasError> send_sas_from(const std::string& library);

// The shared callable the viewer sessions call for the sequence; the host's
// only one calls `send_sas`.
using SasCallback = std::function<std::expected<void, SasError>()>;

}  // namespace zentra::platform
