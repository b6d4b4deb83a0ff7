// fake_easytier_core: stands in for easytier-core in the EasyTier tests. It
// accepts the host's command line, records what it was given and then plays
// a script on its two output streams.
//
// Environment:
//   FAKE_ET_DIR   folder for the records; each start takes the next free
//                 "start-N" folder (N from 1) and writes there "argv" (one
//                 argument per line), "config.toml" (a copy of the file after
//                 -c) and "pid".
//   FAKE_ET_PLAN  the script, one command per line; "FAKE_ET_DIR/plan-N",
//                 when it exists, replaces it for start N.
//
// Commands (texts take C escapes: \r \n \t \\ \xHH):
//   out TEXT      write TEXT to standard output (no line feed is added)
//   err TEXT      write TEXT to standard error
//   burst N       write N lines "burst line I\n" to standard output
//   sleep MS      pause MS milliseconds
//   await NAME    pause until FAKE_ET_DIR/NAME exists
//   exit CODE     end with CODE
//   signal N      end by signal N
//   fork          start a helper process that holds the output pipes and
//                 waits to be killed; its pid goes to "start-N/helper"
// After the last command the fake waits until it is killed.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kAwaitPoll = 5ms;
constexpr int kFirstStart = 1;

std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    const char c = text[++i];
    switch (c) {
      case 'r':
        out.push_back('\r');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'x':
        if (i + 2 < text.size()) {
          out.push_back(
              static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
          i += 2;
        }
        break;
      default:
        out.push_back(c);
        break;
    }
  }
  return out;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return;  // the host closed the pipe; keep playing the script
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Takes the next start folder; mkdir is atomic, so two fakes never share one.
int claim_start(const fs::path& dir, fs::path& start_dir) {
  for (int n = kFirstStart;; ++n) {
    start_dir = dir / ("start-" + std::to_string(n));
    std::error_code ec;
    if (fs::create_directory(start_dir, ec)) return n;
    if (ec) return -1;
  }
}

void record(const fs::path& start_dir, int argc, char** argv) {
  std::ofstream args(start_dir / "argv.tmp", std::ios::binary);
  std::string config;
  for (int i = 1; i < argc; ++i) {
    args << argv[i] << '\n';
    if (std::string_view(argv[i]) == "-c" && i + 1 < argc) config = argv[i + 1];
  }
  args.close();
  if (!config.empty()) {
    std::ofstream copy(start_dir / "config.toml", std::ios::binary);
    copy << read_text(config);
  }
  std::ofstream(start_dir / "pid") << ::getpid() << '\n';
  // "argv" appears last, whole: its presence tells a test that the rest is there.
  fs::rename(start_dir / "argv.tmp", start_dir / "argv");
}

void play(const fs::path& dir, const fs::path& start_dir, const std::string& plan) {
  std::istringstream lines(plan);
  std::string line;
  while (std::getline(lines, line)) {
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (command == "out") {
      write_all(STDOUT_FILENO, unescape(arg));
    } else if (command == "err") {
      write_all(STDERR_FILENO, unescape(arg));
    } else if (command == "burst") {
      const int count = std::stoi(arg);
      for (int i = 0; i < count; ++i)
        write_all(STDOUT_FILENO, "burst line " + std::to_string(i) + "\n");
    } else if (command == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
    } else if (command == "await") {
      while (!fs::exists(dir / arg))
        std::this_thread::sleep_for(kAwaitPoll);
    } else if (command == "exit") {
      std::_Exit(std::stoi(arg));
    } else if (command == "signal") {
      ::signal(std::stoi(arg), SIG_DFL);
      ::raise(std::stoi(arg));
    } else if (command == "fork") {
      const pid_t helper = ::fork();
      if (helper == 0) {
        for (;;)
          ::pause();
      }
      // Written under a temporary name and renamed: a test reads the file as
      // soon as it exists and must never see it half written.
      std::ofstream(start_dir / "helper.tmp") << helper << '\n';
      fs::rename(start_dir / "helper.tmp", start_dir / "helper");
    } else if (!command.empty()) {
      std::cerr << "fake_easytier_core: unknown command " << command << '\n';
      std::_Exit(2);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir_env = std::getenv("FAKE_ET_DIR");
  const fs::path dir = dir_env != nullptr ? dir_env : "";
  std::string plan;
  if (const char* plan_env = std::getenv("FAKE_ET_PLAN")) plan = plan_env;
  fs::path start_dir;
  if (!dir.empty()) {
    const int n = claim_start(dir, start_dir);
    if (n < 0) return 3;
    record(start_dir, argc, argv);
    const fs::path own_plan = dir / ("plan-" + std::to_string(n));
    if (fs::exists(own_plan)) plan = read_text(own_plan);
  }
  play(dir, start_dir, plan);
  for (;;)
    ::pause();
}
