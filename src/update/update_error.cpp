#include "update/update_error.hpp"

#include "platform/io_error.hpp"

namespace zentra::update {

UpdateError UpdateError::from_os(const std::error_code& error) {
  return UpdateError(platform::IoError::from_error_code(error).message());
}

UpdateError UpdateError::malformed_signature() {
  return UpdateError("malformed signature");
}

UpdateError UpdateError::untrusted_signature() {
  return UpdateError("signature is not from a trusted release key");
}

UpdateError UpdateError::invalid_manifest() {
  return UpdateError("invalid Core release manifest");
}

UpdateError UpdateError::download_exceeded_size() {
  return UpdateError("Core download exceeded its signed size");
}

UpdateError UpdateError::download_check_failed() {
  return UpdateError("Core download failed its size or SHA-256 check");
}

UpdateError UpdateError::unpack_failed() {
  return UpdateError("could not unpack the signed Core update");
}

UpdateError UpdateError::too_many_entries(std::size_t cap) {
  return UpdateError(unpack_failed().message() + ": the package has more than " +
                     std::to_string(cap) + " entries and folders");
}

UpdateError UpdateError::missing_file(const std::string& name) {
  return UpdateError("Core update missing " + name);
}

UpdateError UpdateError::new_build_exited(const std::string& status_text) {
  return UpdateError("updated Core exited with " + status_text);
}

UpdateError UpdateError::deadline_elapsed() {
  return UpdateError("deadline has elapsed");
}

UpdateError UpdateError::agent_not_attached() {
  return UpdateError("updated Core could not attach its capture agent");
}

}  // namespace zentra::update
