// A stand-in for the capture agent: connects to the host's agent socket,
// announces a display and a video configuration, streams H.264 access units
// from a clip, jumps to the next keyframe when the host asks for one, and
// records every message the host sends it (input, key releases, requests).
// Used in-process by the agent-link tests and the benchmark, and as the
// `fake_agent` program by the whole-system tests.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/json_writer.hpp"
#include "platform/local_socket.hpp"
#include "proto/frame.hpp"
#include "proto/messages.hpp"
#include "runtime/asio.hpp"

namespace zentra::tools {

// ---------------------------------------------------------------- H.264 clip

// One picture of an Annex B stream with its parameter sets, start codes kept.
struct AccessUnit {
  base::Bytes data;
  bool keyframe = false;
};

namespace h264 {
inline constexpr std::uint8_t kNalTypeMask = 0x1f;
inline constexpr std::uint8_t kSlice = 1;
inline constexpr std::uint8_t kIdrSlice = 5;
inline constexpr std::uint8_t kSei = 6;
inline constexpr std::uint8_t kSps = 7;
inline constexpr std::uint8_t kPps = 8;
inline constexpr std::uint8_t kAccessUnitDelimiter = 9;
// first_mb_in_slice is the first ue(v) of a slice header; 0 is the single bit 1.
inline constexpr std::uint8_t kFirstMbZero = 0x80;
inline constexpr std::uint8_t kProfileBaseline = 66;
inline constexpr std::uint8_t kConstraintSet1 = 0x40;

inline bool is_slice(std::uint8_t type) {
  return type == kSlice || type == kIdrSlice;
}

// The NAL units of an Annex B stream, without their start codes.
inline std::vector<base::ByteView> nal_units(base::ByteView stream) {
  std::vector<base::ByteView> units;
  std::size_t i = 0;
  std::optional<std::size_t> begin;
  auto close_unit = [&](std::size_t end) {
    if (!begin) return;
    // Trailing zeros belong to the next four-byte start code.
    while (end > *begin && stream[end - 1] == 0)
      --end;
    if (end > *begin) units.push_back(stream.subspan(*begin, end - *begin));
  };
  while (i + 3 <= stream.size()) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      close_unit(i);
      i += 3;
      begin = i;
    } else {
      ++i;
    }
  }
  close_unit(stream.size());
  return units;
}
}  // namespace h264

// Groups the NAL units of an Annex B stream into access units: a new one
// starts at a delimiter, parameter set or SEI after a slice, or at a slice
// whose first macroblock is 0. Each unit is written with 4-byte start codes.
inline std::vector<AccessUnit> split_access_units(base::ByteView stream) {
  static constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
  std::vector<AccessUnit> units;
  bool has_slice = false;
  for (base::ByteView nal : h264::nal_units(stream)) {
    const std::uint8_t type = nal[0] & h264::kNalTypeMask;
    const bool starts_picture =
        type == h264::kAccessUnitDelimiter || type == h264::kSps || type == h264::kPps ||
        type == h264::kSei ||
        (h264::is_slice(type) && nal.size() > 1 && (nal[1] & h264::kFirstMbZero) != 0);
    if (units.empty() || (has_slice && starts_picture)) {
      units.emplace_back();
      has_slice = false;
    }
    auto& unit = units.back();
    unit.data.insert(unit.data.end(), std::begin(kStartCode), std::end(kStartCode));
    unit.data.insert(unit.data.end(), nal.begin(), nal.end());
    if (h264::is_slice(type)) has_slice = true;
    if (type == h264::kIdrSlice) unit.keyframe = true;
  }
  return units;
}

inline std::expected<std::vector<AccessUnit>, std::string> load_clip(
    const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open clip " + path.string());
  base::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto units = split_access_units(bytes);
  if (units.empty()) return std::unexpected("no H.264 access units in " + path.string());
  return units;
}

// ------------------------------------------------------------- the socket link

// The agent's end of the socket: frames out, frames in.
class AgentLink {
 public:
  explicit AgentLink(platform::LocalStream stream)
      : stream_(std::move(stream)), chunk_(kReadChunk) {}

  // Why a connection was not made; `refused` when the socket is served by
  // another user, who would be sent the display and video set-up.
  struct ConnectFailure {
    std::string text;
    bool refused = false;
  };

  // Connects, and keeps the link only when the listener runs as this
  // process's own user.
  static asio::awaitable<std::expected<AgentLink, ConnectFailure>> connect_checked(
      asio::any_io_executor executor, std::filesystem::path path) {
    auto stream = co_await platform::connect_local(executor, path);
    if (!stream) co_return std::unexpected(ConnectFailure{stream.error().message()});
    auto peer = platform::peer_credentials(*stream);
    if (!peer) co_return std::unexpected(ConnectFailure{peer.error().message()});
    if (peer->uid != platform::effective_uid()) {
      co_return std::unexpected(ConnectFailure{"refused the agent socket " + path.string() +
                                                   ": it is served by uid " +
                                                   std::to_string(peer->uid),
                                               true});
    }
    co_return AgentLink(std::move(*stream));
  }

  static asio::awaitable<std::expected<AgentLink, std::string>> connect(
      asio::any_io_executor executor, std::filesystem::path path) {
    auto link = co_await connect_checked(std::move(executor), std::move(path));
    if (!link) co_return std::unexpected(std::move(link.error().text));
    co_return std::move(*link);
  }

  // Keeps trying until `timeout` has passed (the host may not listen yet, or
  // another user's listener may give way to it). `on_refused` hears of each
  // listener refused for its user.
  static asio::awaitable<std::expected<AgentLink, std::string>> connect_with_retry(
      asio::any_io_executor executor, std::filesystem::path path, std::chrono::milliseconds timeout,
      const std::function<void(const std::string&)>& on_refused = {}) {
    constexpr std::chrono::milliseconds kRetryPause{50};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto link = co_await connect_checked(executor, path);
      if (!link && link.error().refused && on_refused) on_refused(link.error().text);
      if (link) co_return std::move(*link);
      if (std::chrono::steady_clock::now() >= deadline)
        co_return std::unexpected(std::move(link.error().text));
      asio::steady_timer pause(executor, kRetryPause);
      co_await pause.async_wait(asio::use_awaitable);
    }
  }

  // One frame in one write.
  asio::awaitable<bool> send(const proto::Envelope& envelope) {
    co_return co_await send_bytes(proto::encode_frame(envelope));
  }

  asio::awaitable<bool> send_bytes(base::ByteView bytes) {
    error_code ec;
    co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // The next envelope from the host; nullopt once the host closed the link
  // or sent something that is not a frame.
  asio::awaitable<std::optional<proto::Envelope>> receive() {
    for (;;) {
      auto frame = proto::decode_frame(frames_);
      if (!frame) co_return std::nullopt;
      if (*frame) co_return std::move(**frame);
      if (!co_await read_more()) co_return std::nullopt;
    }
  }

  // The envelopes completed by one read, for checking what one host write
  // carried; nullopt once the host closed the link.
  asio::awaitable<std::optional<std::vector<proto::Envelope>>> receive_one_read() {
    if (!co_await read_more()) co_return std::nullopt;
    std::vector<proto::Envelope> envelopes;
    for (;;) {
      auto frame = proto::decode_frame(frames_);
      if (!frame) co_return std::nullopt;
      if (!*frame) co_return envelopes;
      envelopes.push_back(std::move(**frame));
    }
  }

  void close() {
    error_code ignored;
    stream_.close(ignored);
  }

 private:
  static constexpr std::size_t kReadChunk = 65'536;

  asio::awaitable<bool> read_more() {
    error_code ec;
    const std::size_t n = co_await stream_.async_read_some(
        asio::buffer(chunk_), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) co_return false;
    frames_.append(base::ByteView(chunk_.data(), n));
    co_return true;
  }

  platform::LocalStream stream_;
  proto::FrameBuffer frames_;
  base::Bytes chunk_;
};

// ------------------------------------------------------------- what it records

namespace detail {

// Builds one compact JSON object, members in call order.
class JsonLine {
 public:
  explicit JsonLine(std::string_view type) { text_ = "{\"type\":" + base::json_string(type); }
  JsonLine& add(std::string_view key, std::uint64_t value) {
    return raw(key, std::to_string(value));
  }
  JsonLine& add_signed(std::string_view key, std::int64_t value) {
    return raw(key, std::to_string(value));
  }
  JsonLine& add(std::string_view key, bool value) { return raw(key, value ? "true" : "false"); }
  JsonLine& add(std::string_view key, std::string_view value) {
    return raw(key, base::json_string(value));
  }
  std::string done() const { return text_ + "}"; }

 private:
  JsonLine& raw(std::string_view key, const std::string& value) {
    text_ += "," + base::json_string(key) + ":" + value;
    return *this;
  }
  std::string text_;
};
}  // namespace detail

// One JSON line for a message from the host.
inline std::string record_line(const proto::Envelope& envelope) {
  using detail::JsonLine;
  return std::visit(
      [&](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, proto::KeyEvent>) {
          return JsonLine("key_event")
              .add("scancode", std::uint64_t{m.scancode})
              .add("extended", m.extended)
              .add("pressed", m.pressed)
              .add("lock_state", std::uint64_t{m.lock_state})
              .add("text", m.text)
              .done();
        } else if constexpr (std::is_same_v<T, proto::PointerEvent>) {
          return JsonLine("pointer_event")
              .add("display_id", std::uint64_t{m.display_id})
              .add("x", std::uint64_t{m.x})
              .add("y", std::uint64_t{m.y})
              .add_signed("button", m.button)
              .add("pressed", m.pressed)
              .add_signed("wheel_x", m.wheel_x)
              .add_signed("wheel_y", m.wheel_y)
              .done();
        } else if constexpr (std::is_same_v<T, proto::KeyframeRequest>) {
          return JsonLine("keyframe_request")
              .add("last_good_sequence", m.last_good_sequence)
              .done();
        } else if constexpr (std::is_same_v<T, proto::SelectDisplay>) {
          return JsonLine("select_display").add("id", std::uint64_t{m.id}).done();
        } else if constexpr (std::is_same_v<T, proto::QualityHint>) {
          return JsonLine("quality_hint")
              .add("max_fps", std::uint64_t{m.max_fps})
              .add("max_bitrate_kbps", std::uint64_t{m.max_bitrate_kbps})
              .add("max_width", std::uint64_t{m.max_width})
              .add("max_height", std::uint64_t{m.max_height})
              .done();
        } else if constexpr (std::is_same_v<T, proto::ClipboardData>) {
          return JsonLine("clipboard_data").add("text", m.text).done();
        } else if constexpr (std::is_same_v<T, proto::SpecialAction>) {
          return JsonLine("special_action").add_signed("kind", m.kind).done();
        } else {
          // Anything else is named by its member number.
          return JsonLine("message").add("member", std::uint64_t{envelope.msg.index()}).done();
        }
      },
      envelope.msg);
}

// --------------------------------------------------------------- the agent

struct FakeAgentOptions {
  std::filesystem::path socket;
  std::vector<AccessUnit> clip;
  std::uint32_t fps = 30;
  // Frames to send before going quiet (still recording); 0 streams forever.
  std::uint64_t max_frames = 0;
  std::uint32_t width = 640;
  std::uint32_t height = 360;
  std::chrono::milliseconds connect_timeout{10'000};
  // Connect again after the host closes the link, instead of ending.
  bool reconnect = false;
};

inline constexpr std::uint32_t kFakeDisplayId = 1;
inline constexpr std::uint32_t kFakeDpi = 96;
inline constexpr std::int32_t kFakeCodecH264 = 1;
inline constexpr std::uint32_t kFakeBitrateKbps = 2'000;

inline proto::Envelope fake_display_list(const FakeAgentOptions& options) {
  proto::Display display{.id = kFakeDisplayId,
                         .name = "fake display",
                         .width = options.width,
                         .height = options.height,
                         .dpi = kFakeDpi,
                         .primary = true};
  return proto::Envelope{proto::DisplayList{{display}, kFakeDisplayId}};
}

inline proto::Envelope fake_video_config(const FakeAgentOptions& options) {
  return proto::Envelope{proto::VideoConfig{.codec = kFakeCodecH264,
                                            .width = options.width,
                                            .height = options.height,
                                            .fps = options.fps,
                                            .bitrate_kbps = kFakeBitrateKbps,
                                            .encoder_name = "fake-x264",
                                            .display_id = kFakeDisplayId}};
}

namespace detail {
inline std::uint64_t now_us() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The clip position shared by the sender and the receiver of one link.
struct Playback {
  std::size_t next = 0;
  std::uint64_t sequence = 0;
  bool keyframe_wanted = false;

  void skip_to_keyframe(const std::vector<AccessUnit>& clip) {
    for (std::size_t step = 0; step < clip.size(); ++step) {
      const std::size_t i = (next + step) % clip.size();
      if (clip[i].keyframe) {
        next = i;
        return;
      }
    }
  }
};

inline asio::awaitable<void> stream_clip(AgentLink& link, const FakeAgentOptions& options,
                                         Playback& playback) {
  const auto executor = co_await asio::this_coro::executor;
  const auto period = std::chrono::microseconds(std::chrono::seconds(1)) / options.fps;
  asio::steady_timer timer(executor);
  auto due = std::chrono::steady_clock::now();
  while (options.max_frames == 0 || playback.sequence < options.max_frames) {
    if (playback.keyframe_wanted) {
      playback.keyframe_wanted = false;
      playback.skip_to_keyframe(options.clip);
    }
    const AccessUnit& unit = options.clip[playback.next];
    playback.next = (playback.next + 1) % options.clip.size();
    proto::Envelope frame{proto::VideoFrame{.sequence = ++playback.sequence,
                                            .capture_time_us = now_us(),
                                            .keyframe = unit.keyframe,
                                            .data = unit.data}};
    if (!co_await link.send(frame)) co_return;
    due += period;
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Quiet from now on; the receiver keeps the link open.
  asio::steady_timer forever(executor, asio::steady_timer::time_point::max());
  error_code ignored;
  co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

inline asio::awaitable<void> record_host(AgentLink& link, Playback& playback,
                                         const std::function<void(const std::string&)>& record) {
  for (;;) {
    auto envelope = co_await link.receive();
    if (!envelope) co_return;
    if (std::holds_alternative<proto::KeyframeRequest>(envelope->msg)) {
      playback.keyframe_wanted = true;
    }
    record(record_line(*envelope));
  }
}
}  // namespace detail

// Runs the agent until the host closes the link (or for ever with
// `reconnect`). Returns a process exit code: 0 after a link that the host
// ended, 1 when no connection could be made or the clip is empty.
inline asio::awaitable<int> run_fake_agent(FakeAgentOptions options,
                                           std::function<void(const std::string&)> record) {
  using namespace asio::experimental::awaitable_operators;
  if (options.clip.empty() || options.fps == 0) co_return 1;
  const auto executor = co_await asio::this_coro::executor;
  do {
    // A listener of another user is logged once, not at every retry.
    bool refusal_logged = false;
    const auto log_refusal = [&](const std::string& text) {
      if (std::exchange(refusal_logged, true)) return;
      record(detail::JsonLine("refused").add("text", text).done());
    };
    auto link = co_await AgentLink::connect_with_retry(executor, options.socket,
                                                       options.connect_timeout, log_refusal);
    if (!link) {
      record(detail::JsonLine("error").add("text", link.error()).done());
      co_return 1;
    }
    record(detail::JsonLine("connected").done());
    detail::Playback playback;
    if (co_await link->send(fake_display_list(options)) &&
        co_await link->send(fake_video_config(options))) {
      co_await (detail::record_host(*link, playback, record) ||
                detail::stream_clip(*link, options, playback));
    }
    link->close();
    record(detail::JsonLine("disconnected").done());
  } while (options.reconnect);
  co_return 0;
}

}  // namespace zentra::tools
