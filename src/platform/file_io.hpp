// Whole-file reads and the crash-safe replacement of a file: the new content
// goes to a temporary twin, is flushed to disk, renamed over the target and
// the folder is flushed, so that the target always holds either its old or
// its new content. The host-state store and the roster cache use them. Also
// a file made afresh and written in pieces, for the updater's package and
// the files it unpacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "platform/io_error.hpp"
#include "platform/unique_fd.hpp"

namespace zentra::platform {

inline constexpr std::size_t kNoSizeLimit = SIZE_MAX;

// The whole content of a file; a missing file fails with kind NotFound, one
// larger than `max_size` with kind InvalidData before it is read.
std::expected<base::Bytes, IoError> read_file(const std::filesystem::path& path,
                                              std::size_t max_size = kNoSizeLimit);
// The same for a file that holds a secret: no copy of it is left behind.
std::expected<base::SecretBytes, IoError> read_secret_file(const std::filesystem::path& path);

// Replaces `target` by `bytes` through `temporary` (same folder): create it
// afresh (0600; anything already at that name, a link included, is removed
// first and never followed), write everything, flush it, close it, rename it over the
// target, flush the folder. The first failure is returned unchanged; the
// target is then untouched and the temporary file keeps what was written.
std::expected<void, IoError> replace_file(const std::filesystem::path& target,
                                          const std::filesystem::path& temporary,
                                          base::ByteView bytes);

// Creates `target` holding `bytes` (0600) only if it does not exist yet: the
// bytes are written and flushed to `temporary` (same folder, created afresh)
// and then linked into place, so that nobody sees a partly written target.
// Returns false, leaving the target alone, when another process created it
// first. The temporary file is removed in every case.
std::expected<bool, IoError> create_file_once(const std::filesystem::path& target,
                                              const std::filesystem::path& temporary,
                                              base::ByteView bytes);

enum class FileMode {
  Plain,       // rw-r--r-- before the umask
  Executable,  // rwxr-xr-x before the umask
};

// A file that did not exist before: creating it fails when any entry of that
// name exists (a link is never followed). It gets a plain mode, with the
// execute bits only when asked, never set-id or sticky bits.
class NewFile {
 public:
  static std::expected<NewFile, IoError> create(const std::filesystem::path& path, FileMode mode);

  // Writes all of `bytes`.
  std::expected<void, IoError> write(base::ByteView bytes);
  // Closes the file and reports the close's own failure.
  std::expected<void, IoError> close();

 private:
  explicit NewFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace zentra::platform
