#include "update/package_extract.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <iterator>
#include <memory>
#include <string>
#include <system_error>

#include "base/bytes.hpp"
#include "platform/file_io.hpp"

namespace zentra::update {
namespace {

constexpr std::size_t kReadBlockSize = 64 * 1024;
constexpr unsigned kOwnerExecuteBit = 0100;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

const char* entry_name(archive_entry* entry) {
  const char* name = archive_entry_pathname_utf8(entry);
  return name != nullptr ? name : archive_entry_pathname(entry);
}

// Copies the current entry's data into `file`, counting it against `budget`.
bool copy_data(archive* a, platform::NewFile& file, std::uint64_t& budget) {
  while (true) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(a, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return true;
    if (status != ARCHIVE_OK) return false;
    // Sparse pieces would need their gaps filled; a ZIP has none.
    if (size > budget) return false;
    budget -= size;
    if (!file.write(base::ByteView(static_cast<const std::uint8_t*>(block), size))) return false;
  }
}

// What the unpacking may still make: bytes, and things on disk (files and
// folders, each one entry).
struct Budget {
  std::uint64_t bytes;
  std::size_t entries;
  std::size_t max_entries;
};

std::expected<void, UpdateError> count_entry(Budget& budget) {
  if (budget.entries == 0)
    return std::unexpected(UpdateError::too_many_entries(budget.max_entries));
  --budget.entries;
  return {};
}

// Creates the missing folders from the stage down to `below`, one at a time,
// each counted as an entry: a few entries named deep down would otherwise make
// any number of folders while costing one entry each.
std::expected<void, UpdateError> make_folders(const std::filesystem::path& stage,
                                              const std::filesystem::path& below, Budget& budget) {
  std::filesystem::path folder = stage;
  for (const auto& part : below) {
    folder /= part;
    std::error_code error;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(folder, error))) continue;
    if (auto counted = count_entry(budget); !counted) return counted;
    if (!std::filesystem::create_directory(folder, error) || error)
      return std::unexpected(UpdateError::unpack_failed());
  }
  return {};
}

bool is_too_deep(const std::filesystem::path& below) {
  return static_cast<std::size_t>(std::distance(below.begin(), below.end())) > kMaxEntryDepth;
}

std::expected<void, UpdateError> extract_entry(archive* a, archive_entry* entry,
                                               const std::filesystem::path& stage, Budget& budget) {
  const auto failed = std::unexpected(UpdateError::unpack_failed());
  const char* name = entry_name(entry);
  if (name == nullptr) return failed;
  auto below = entry_path_below_stage(name);
  if (!below || is_too_deep(*below)) return failed;
  // Links are refused whatever type the entry claims.
  if (archive_entry_symlink(entry) != nullptr || archive_entry_hardlink(entry) != nullptr)
    return failed;
  const auto type = archive_entry_filetype(entry);
  if (type != AE_IFREG && type != AE_IFDIR) return failed;

  // The entry itself is counted already; the folders it needs are not.
  if (auto made = make_folders(stage, below->parent_path(), budget); !made) return made;
  std::error_code error;
  const std::filesystem::path target = stage / *below;
  if (type == AE_IFDIR) {
    std::filesystem::create_directory(target, error);
    if (error) return failed;
    return {};
  }
  if (below->empty()) return failed;
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
      static_cast<std::uint64_t>(archive_entry_size(entry)) > budget.bytes)
    return failed;
  const bool executable = (archive_entry_perm(entry) & kOwnerExecuteBit) != 0;
  auto file = platform::NewFile::create(
      target, executable ? platform::FileMode::Executable : platform::FileMode::Plain);
  if (!file) return failed;
  if (!copy_data(a, *file, budget.bytes)) return failed;
  if (!file->close()) return failed;
  return {};
}

}  // namespace

std::optional<std::filesystem::path> entry_path_below_stage(std::string_view name) {
  if (name.empty() || is_separator(name.front())) return std::nullopt;
  std::filesystem::path below;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end]))
      ++end;
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") below /= std::string(part);
    start = end + 1;
  }
  return below;
}

std::expected<void, UpdateError> extract_package(const std::filesystem::path& package,
                                                 const std::filesystem::path& stage,
                                                 std::uint64_t max_unpacked,
                                                 std::size_t max_entries) {
  ArchivePtr a(archive_read_new());
  if (!a) return std::unexpected(UpdateError::unpack_failed());
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), package.c_str(), kReadBlockSize) != ARCHIVE_OK)
    return std::unexpected(UpdateError::unpack_failed());

  Budget budget{.bytes = max_unpacked, .entries = max_entries, .max_entries = max_entries};
  while (true) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(a.get(), &entry);
    if (status == ARCHIVE_EOF) return {};
    if (status != ARCHIVE_OK) return std::unexpected(UpdateError::unpack_failed());
    if (auto counted = count_entry(budget); !counted) return counted;
    if (auto extracted = extract_entry(a.get(), entry, stage, budget); !extracted) return extracted;
  }
}

}  // namespace zentra::update
