// What the host hands to an EasyTier child: the configuration text with the
// grant's credential, the file it lives in while the runner runs, and the
// command line. The EasyTier runner builds an EtConfig per start; the child
// layer (et_process) writes it with `write_et_config_file`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "platform/io_error.hpp"

namespace zentra::cloud {

struct EtPaths {
  std::filesystem::path exe;
  std::filesystem::path config;  // zentra.toml in folder "et" of the data directory
};

struct EtConfig {
  std::string hostname;
  std::string network_name;
  base::SecretString local_private_key;  // the grant's credential
  std::vector<std::string> peers;
  std::string ipv4;  // the grant's text, prefix length included
};

// A TOML basic string: quotes, the usual escapes, \uXXXX for other control
// characters (C0, DEL and C1), everything else as it is.
std::string toml_quote(std::string_view text);

// The whole configuration file; it holds the credential, hence the secret type.
base::SecretString write_et_config(const EtConfig& config);

// Writes `text` to `config` through "<name>.toml.tmp" and a rename. The
// folder is created private (0700) when missing and the file is 0600, since
// it carries the credential; a failed write removes the temporary file.
std::expected<void, platform::IoError> write_et_config_file(const std::filesystem::path& config,
                                                            const base::SecretString& text);

// The eight arguments after the executable.
std::vector<std::string> et_command_args(const std::filesystem::path& config,
                                         std::uint16_t rpc_port);

// Deletes the configuration file; every error, a missing file included, is
// ignored.
void remove_et_config(const EtPaths& paths);

}  // namespace zentra::cloud
