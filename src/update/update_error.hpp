// The error of every update step (release check, download, unpacking and
// hand-over): nothing but its display text. The fixed texts of the updater are
// written once here; texts from the HTTP client, the file system and the
// process layer are passed on as they come. run_host and `--check-update`
// report them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

namespace zentra::update {

class UpdateError {
 public:
  explicit UpdateError(std::string text) : text_(std::move(text)) {}

  static UpdateError malformed_signature();
  static UpdateError untrusted_signature();
  static UpdateError invalid_manifest();
  static UpdateError download_exceeded_size();
  static UpdateError download_check_failed();
  static UpdateError unpack_failed();
  static UpdateError too_many_entries(std::size_t cap);
  static UpdateError missing_file(const std::string& name);
  static UpdateError new_build_exited(const std::string& status_text);
  static UpdateError deadline_elapsed();
  static UpdateError agent_not_attached();

  // A file-system failure, in the operating system's words.
  static UpdateError from_os(const std::error_code& error);

  const std::string& message() const { return text_; }
  bool operator==(const UpdateError&) const = default;

 private:
  std::string text_;
};

}  // namespace zentra::update
