// fake_agent: the capture agent of the whole-system tests. Connects to the
// host's agent socket, streams an H.264 clip and writes one JSON line per
// message from the host (plus "connected" / "disconnected") to the record.
//
//   fake_agent [--socket PATH] [--clip PATH] [--fps N] [--frames N]
//              [--width N] [--height N] [--record FILE|-] [--reconnect]
//              [--connect-timeout-ms N] [--dev]
//   fake_agent --check-clip [--clip PATH]
//
// Without --socket: $ZENTRA_AGENT_SOCKET, else the host's own choice
// ($XDG_RUNTIME_DIR, else its data directory). Without --clip:
// $ZENTRA_FAKE_AGENT_CLIP, else the clip made by the build. Without --record:
// $ZENTRA_FAKE_AGENT_RECORD, else standard output.
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/fake_agent.hpp"

namespace {

namespace fs = std::filesystem;
using zentra::tools::FakeAgentOptions;

std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::move(fallback);
}

// Where the host keeps its data: "OrvixRemote/host-plugin" under LOCALAPPDATA,
// else under the XDG data folder.
fs::path host_data_dir() {
  std::string base = env_or("LOCALAPPDATA", env_or("XDG_DATA_HOME", ""));
  if (base.empty()) base = env_or("HOME", ".") + "/.local/share";
  return fs::path(base) / "OrvixRemote" / "host-plugin";
}

bool parse_number(std::string_view text, std::uint64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The clip must start with a keyframe and carry its parameter sets on every
// keyframe, in the constrained baseline profile that browsers decode.
int check_clip(const std::vector<zentra::tools::AccessUnit>& clip) {
  namespace h264 = zentra::tools::h264;
  std::size_t keyframes = 0;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < clip.size(); ++i) {
    bytes += clip[i].data.size();
    if (!clip[i].keyframe) {
      if (i == 0) {
        std::cerr << "fake_agent: the clip does not start with a keyframe\n";
        return 1;
      }
      continue;
    }
    ++keyframes;
    bool sps = false;
    bool pps = false;
    for (auto nal : h264::nal_units(clip[i].data)) {
      const std::uint8_t type = nal[0] & h264::kNalTypeMask;
      if (type == h264::kSps) {
        constexpr std::size_t kSpsHeaderBytes = 3;
        if (nal.size() < kSpsHeaderBytes || nal[1] != h264::kProfileBaseline ||
            (nal[2] & h264::kConstraintSet1) == 0) {
          std::cerr << "fake_agent: keyframe " << i << " is not constrained baseline\n";
          return 1;
        }
        sps = true;
      }
      pps = pps || type == h264::kPps;
    }
    if (!sps || !pps) {
      std::cerr << "fake_agent: keyframe " << i << " lacks its SPS or PPS\n";
      return 1;
    }
  }
  std::cout << "access units " << clip.size() << ", keyframes " << keyframes << ", bytes " << bytes
            << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  FakeAgentOptions options;
  std::string socket = env_or("ZENTRA_AGENT_SOCKET", "");
  std::string clip_path = env_or("ZENTRA_FAKE_AGENT_CLIP", ZENTRA_FAKE_AGENT_CLIP);
  std::string record_path = env_or("ZENTRA_FAKE_AGENT_RECORD", "-");
  bool check = false;

  const std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    auto value = [&]() -> std::string_view {
      if (i + 1 >= args.size()) {
        std::cerr << "fake_agent: " << arg << " needs a value\n";
        std::exit(2);
      }
      return args[++i];
    };
    auto number = [&]() -> std::uint64_t {
      const std::string_view text = value();
      std::uint64_t n = 0;
      if (!parse_number(text, n)) {
        std::cerr << "fake_agent: " << arg << " needs a number, not " << text << "\n";
        std::exit(2);
      }
      return n;
    };
    if (arg == "--socket") {
      socket = value();
    } else if (arg == "--clip") {
      clip_path = value();
    } else if (arg == "--record") {
      record_path = value();
    } else if (arg == "--fps") {
      options.fps = static_cast<std::uint32_t>(number());
    } else if (arg == "--frames") {
      options.max_frames = number();
    } else if (arg == "--width") {
      options.width = static_cast<std::uint32_t>(number());
    } else if (arg == "--height") {
      options.height = static_cast<std::uint32_t>(number());
    } else if (arg == "--connect-timeout-ms") {
      options.connect_timeout = std::chrono::milliseconds(number());
    } else if (arg == "--reconnect") {
      options.reconnect = true;
    } else if (arg == "--check-clip") {
      check = true;
    } else if (arg == "--dev") {
      // The host starts the real agent with this flag; nothing to do here.
    } else {
      std::cerr << "fake_agent: unknown argument " << arg << "\n";
      return 2;
    }
  }

  auto clip = zentra::tools::load_clip(clip_path);
  if (!clip) {
    std::cerr << "fake_agent: " << clip.error() << "\n";
    return 1;
  }
  if (check) return check_clip(*clip);
  if (options.fps == 0) {
    std::cerr << "fake_agent: --fps must be at least 1\n";
    return 2;
  }
  options.clip = std::move(*clip);
  options.socket =
      socket.empty() ? zentra::platform::agent_socket_path(host_data_dir()) : fs::path(socket);

  std::ofstream record_file;
  if (record_path != "-") {
    record_file.open(record_path, std::ios::app);
    if (!record_file) {
      std::cerr << "fake_agent: cannot open " << record_path << "\n";
      return 1;
    }
  }
  std::ostream& record = record_path == "-" ? std::cout : record_file;

  zentra::asio::io_context io;
  int code = 1;
  zentra::asio::co_spawn(
      io,
      [&]() -> zentra::asio::awaitable<void> {
        code = co_await zentra::tools::run_fake_agent(
            std::move(options), [&](const std::string& line) { record << line << std::endl; });
      },
      zentra::asio::detached);
  io.run();
  return code;
}
