// Unpacks a downloaded update package (ZIP) into its stage folder, in process.
// Only plain files and folders are written, each below the stage: an entry that
// is absolute, climbs with "..", is a link or a device, or would land outside
// the stage fails the whole unpacking, as does a name more than 32 parts deep,
// more than 1 GiB of unpacked data or more than 10,000 entries (a build has a
// few dozen files; empty entries cost no bytes but each one a file), where
// every folder the unpacking makes counts as an entry too. Files keep the
// owner-execute bit as their only special permission. Used by `stage_update`;
// the caller removes the stage after a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "update/update_error.hpp"

namespace zentra::update {

inline constexpr std::uint64_t kMaxUnpackedSize = 1ULL << 30;
inline constexpr std::size_t kMaxPackageEntries = 10'000;
// Parts of an entry's name below the stage, file name included; a build's
// deepest file is a few folders down.
inline constexpr std::size_t kMaxEntryDepth = 32;

// The place of an entry below the stage: its name split at "/" and "\" (the
// package may come from Windows tools), with empty and "." parts dropped.
// Empty for a name that is empty, absolute or has a ".." part; a name that
// names the stage itself gives an empty path.
std::optional<std::filesystem::path> entry_path_below_stage(std::string_view name);

// Any failure (unreadable archive, refused entry, a name too deep, size cap,
// a file that cannot be written) is "could not unpack the signed Core
// update"; a package whose entries and the folders they need number more than
// `max_entries` is refused with that text and the cap, before the entry or
// folder over it is made.
std::expected<void, UpdateError> extract_package(const std::filesystem::path& package,
                                                 const std::filesystem::path& stage,
                                                 std::uint64_t max_unpacked = kMaxUnpackedSize,
                                                 std::size_t max_entries = kMaxPackageEntries);

}  // namespace zentra::update
