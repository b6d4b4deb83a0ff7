// A file made afresh and written in pieces: the creation fails when any entry
// of that name exists (a link is never followed), and the file gets a plain
// mode, with the execute bits only when asked. The updater writes the
// downloaded package and every file it unpacks through it.
#pragma once

#include <expected>
#include <filesystem>

#include "base/bytes.hpp"
#include "platform/io_error.hpp"

namespace zentra::platform {

enum class FileMode {
  Plain,       // rw-r--r-- before the umask
  Executable,  // rwxr-xr-x before the umask
};

class NewFile {
 public:
  static std::expected<NewFile, IoError> create(const std::filesystem::path& path, FileMode mode);

  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // Writes all of `bytes`.
  std::expected<void, IoError> write(base::ByteView bytes);
  // Closes the file and reports the close's own failure.
  std::expected<void, IoError> close();

 private:
  explicit NewFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace zentra::platform
