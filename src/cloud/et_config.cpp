#include "cloud/et_config.hpp"

#include <array>
#include <cstdio>
#include <system_error>

#include "platform/file_io.hpp"

namespace zentra::cloud {
namespace {

constexpr std::string_view kTemporaryExtension = ".toml.tmp";
constexpr auto kPrivateFolder = std::filesystem::perms::owner_all;

constexpr unsigned char kUtf8C1Lead = 0xC2;
constexpr unsigned char kC1First = 0x80;
constexpr unsigned char kC1Last = 0x9F;
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;

// Appends the quoted form of `text` to `out` (a std::string or a secret
// text, so that a quoted credential never sits in a plain buffer).
template <class Out>
void quote_into(Out& out, std::string_view text) {
  auto put = [&](std::string_view piece) { out.append(piece); };
  auto put_unicode_escape = [&](unsigned code) {
    std::array<char, 7> escaped{};
    std::snprintf(escaped.data(), escaped.size(), "\\u%04X", code);
    put(std::string_view(escaped.data(), 6));
  };
  put("\"");
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\t':
        put("\\t");
        continue;
      case '\n':
        put("\\n");
        continue;
      case '\r':
        put("\\r");
        continue;
      case '"':
        put("\\\"");
        continue;
      case '\\':
        put("\\\\");
        continue;
      default:
        break;
    }
    if (c < kFirstPrintable || c == kDelete) {
      put_unicode_escape(c);
    } else if (c == kUtf8C1Lead && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= kC1First &&
               static_cast<unsigned char>(text[i + 1]) <= kC1Last) {
      // U+0080..U+009F, the C1 controls, are two bytes in UTF-8.
      put_unicode_escape(static_cast<unsigned char>(text[++i]));
    } else {
      put(text.substr(i, 1));
    }
  }
  put("\"");
}

std::expected<void, platform::IoError> make_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.empty()) return {};
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(platform::IoError::from_error_code(ec));
  // An existing folder is tightened too: whatever was there, the credential
  // must not be readable by others.
  std::filesystem::permissions(folder, kPrivateFolder, std::filesystem::perm_options::replace, ec);
  if (ec) return std::unexpected(platform::IoError::from_error_code(ec));
  return {};
}

}  // namespace

std::string toml_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  quote_into(out, text);
  return out;
}

base::SecretString write_et_config(const EtConfig& config) {
  base::SecretString out;
  auto line = [&](std::string_view a, std::string_view b = {}) {
    out.append(a);
    out.append(b);
    out.append("\n");
  };
  line("instance_name = \"zentra\"");
  line("hostname = ", toml_quote(config.hostname));
  line("ipv4 = ", toml_quote(config.ipv4));
  line("listeners = []");
  line("");
  line("[network_identity]");
  line("network_name = ", toml_quote(config.network_name));
  line("");
  for (const auto& peer : config.peers) {
    line("[[peer]]");
    line("uri = ", toml_quote(peer));
    line("");
  }
  line("[secure_mode]");
  line("enabled = true");
  out.append("local_private_key = ");
  quote_into(out, config.local_private_key.view());
  out.append("\n");
  line("");
  line("[flags]");
  line("dev_name = \"zentra0\"");
  line("no_tun = true");
  return out;
}

std::expected<void, platform::IoError> write_et_config_file(const std::filesystem::path& config,
                                                            const base::SecretString& text) {
  if (auto made = make_private_folder(config.parent_path()); !made) return made;
  auto temporary = config;
  temporary.replace_extension(kTemporaryExtension.substr(1));
  auto written = platform::replace_file(config, temporary, base::as_bytes(text.view()));
  if (!written) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
  }
  return written;
}

std::vector<std::string> et_command_args(const std::filesystem::path& config,
                                         std::uint16_t rpc_port) {
  return {"-c",
          config.string(),
          "--rpc-portal",
          "127.0.0.1:" + std::to_string(rpc_port),
          "--rpc-portal-whitelist",
          "127.0.0.1/32",
          "--console-log-level",
          "warn"};
}

void remove_et_config(const EtPaths& paths) {
  std::error_code ignored;
  std::filesystem::remove(paths.config, ignored);
}

}  // namespace zentra::cloud
