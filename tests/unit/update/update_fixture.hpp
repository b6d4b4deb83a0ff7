// Helpers of the updater's tests: a release manifest signed by a libsodium key
// (an Ed25519 implementation independent of the host's), ZIP packages written
// with libarchive (including entries a release must never contain), and a
// look at every path below a folder.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "crypto/ed25519_der.hpp"
#include "support/process_state.hpp"
#include "support/sodium_key.hpp"
#include "support/temp_dir.hpp"
#include "update/release_config.hpp"
#include "update/release_manifest.hpp"
#include "update/release_verify.hpp"

namespace zentra::update::testing {

namespace fs = std::filesystem;

inline constexpr std::int64_t kRunningVersion = 19;

// A manifest for version 20 that passes every field check, before signing.
inline TolvakManifest plain_manifest(std::int64_t version_code = 20) {
  TolvakManifest m;
  m.app = "orvix-remote";
  m.platform = "windows-x64-host";
  m.channel = "stable";
  m.version_code = version_code;
  m.version_name = "0.1." + std::to_string(version_code);
  m.file = "orvix-remote-" + m.version_name + "-windows-x64-host.zip";
  m.size = 1234;
  m.sha256 = std::string(64, 'a');
  m.notes = "Faster start";
  m.published_at = "2026-12-01T10:00:00Z";
  return m;
}

inline TolvakManifest signed_by(const zentra::testing::SodiumKey& key, TolvakManifest m) {
  m.signature = base::encode_base64(key.sign(canonical_signed_text(m)));
  return m;
}

inline ReleaseConfig config_trusting(
    const zentra::testing::SodiumKey& key,
    std::string base_url = "https://release.invalid/v1/apps/orvix-remote") {
  return ReleaseConfig{std::move(base_url), kRunningVersion, {key.public_base64()}};
}

// One entry of a test ZIP. `mode` holds the file type and permissions.
struct ZipEntry {
  std::string name;
  std::string content;
  unsigned mode = AE_IFREG | 0644;
  std::string link_target;  // for AE_IFLNK
};

inline void write_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const ZipEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_mode(entry, e.mode);
    if ((e.mode & AE_IFMT) == AE_IFLNK) archive_entry_set_symlink(entry, e.link_target.c_str());
    archive_entry_set_size(entry, (e.mode & AE_IFMT) == AE_IFREG ? e.content.size() : 0);
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

// The bytes of a ZIP written by `write_zip`.
inline std::string zip_bytes(const fs::path& scratch, const std::vector<ZipEntry>& entries) {
  write_zip(scratch, entries);
  std::string bytes = zentra::testing::read_text(scratch);
  fs::remove(scratch);
  return bytes;
}

// Rewrites the Unix mode of every central-directory entry of a ZIP, so that a
// test can make entries (devices, pipes) that no ZIP writer would.
inline void set_unix_modes(std::string& zip, unsigned mode) {
  constexpr std::string_view kCentralHeader("PK\x01\x02", 4);
  constexpr std::size_t kExternalAttributes = 38;
  for (std::size_t at = zip.find(kCentralHeader); at != std::string::npos;
       at = zip.find(kCentralHeader, at + 1)) {
    zip[at + kExternalAttributes + 2] = static_cast<char>(mode & 0xff);
    zip[at + kExternalAttributes + 3] = static_cast<char>((mode >> 8) & 0xff);
  }
}

// Every path below `root`, relative to it.
inline std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    out.insert(fs::relative(entry.path(), root).generic_string());
  return out;
}

// The five files a complete build holds, the host being a shell script.
inline std::vector<ZipEntry> complete_build(std::string host_script = "#!/bin/sh\nexit 0\n") {
  return {
      {"zentra-host.exe", std::move(host_script), AE_IFREG | 0755},
      {"zentra-agent.exe", "#!/bin/sh\nexit 0\n", AE_IFREG | 0755},
      {"easytier/easytier-core.exe", "core", AE_IFREG | 0755},
      {"easytier/easytier-cli.exe", "cli", AE_IFREG | 0755},
      {"easytier/Packet.dll", "dll", AE_IFREG | 0644},
  };
}

// A zentra-host.exe stand-in for hand-over tests. It notes its pid, its
// arguments (one per line) and its working folder beside itself, starts a
// long sleep as its "capture agent" in its own process group, then runs
// `act` (shell): write the ready file ("$2"), exit, or nothing at all.
inline std::string stub_host(std::string_view act) {
  return "#!/bin/sh\n"
         "here=$(dirname \"$0\")\n"
         "echo $$ > \"$here/stub-pid\"\n"
         "printf '%s\\n' \"$@\" > \"$here/stub-args\"\n"
         "pwd > \"$here/stub-cwd\"\n"
         "sleep 600 &\n"
         "echo $! > \"$here/stub-agent-pid\"\n" +
         std::string(act) + "\nwait\n";
}

// The shared process checks, for the process numbers the stub hosts print.
inline bool process_ended(const std::string& pid) {
  return zentra::testing::process_ended(static_cast<pid_t>(std::stol(pid)));
}
inline bool wait_process_ended(const std::string& pid,
                               std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  return zentra::testing::wait_process_ended(static_cast<pid_t>(std::stol(pid)), limit);
}

// The PEM (PKCS#8) private key of `SodiumKey(seed_byte)`, for the development
// cloud to sign releases with.
inline void write_signing_key(const fs::path& path, std::uint8_t seed_byte) {
  base::Bytes der(crypto::kEd25519Pkcs8Prefix.begin(), crypto::kEd25519Pkcs8Prefix.end());
  der.insert(der.end(), crypto::kEd25519SeedSize, seed_byte);
  zentra::testing::write_text(path, "-----BEGIN PRIVATE KEY-----\n" + base::encode_base64(der) +
                                        "\n-----END PRIVATE KEY-----\n");
}

}  // namespace zentra::update::testing
