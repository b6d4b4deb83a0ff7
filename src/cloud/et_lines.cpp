#include "cloud/et_lines.hpp"

#include <algorithm>


namespace zentra::cloud {
namespace {

constexpr std::string_view kUnknownCredential = "invalid proof and unknown credential";

// Local until the shared lossy decoder lands in base: each byte that does
// not start a well-formed sequence becomes U+FFFD.
std::string decode_lossy(std::string_view raw) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto b = static_cast<unsigned char>(raw[i]);
    std::size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3
                                   : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    bool ok = len > 0 && i + len <= raw.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(raw[i + k]);
      unsigned lo = 0x80, hi = 0xBF;
      if (k == 1 && b == 0xE0) lo = 0xA0;
      if (k == 1 && b == 0xED) hi = 0x9F;
      if (k == 1 && b == 0xF0) lo = 0x90;
      if (k == 1 && b == 0xF4) hi = 0x8F;
      ok = c >= lo && c <= hi;
    }
    if (ok) {
      out.append(raw.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      ++i;
    }
  }
  return out;
}

// A line that ended at a line feed loses a carriage return before it.
std::string finish_line(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  return decode_lossy(raw);
}

}  // namespace

std::vector<std::string> EtLineSplitter::feed(base::ByteView chunk) {
  std::vector<std::string> lines;
  std::string_view rest = base::as_chars(chunk);
  while (!rest.empty()) {
    const auto feed_at = rest.find('\n');
    const std::size_t room = kEtMaxLineBytes - pending_.size();
    if (feed_at == std::string_view::npos || feed_at > room) {
      const std::size_t take = std::min(rest.size(), room);
      pending_.append(rest.substr(0, take));
      rest.remove_prefix(take);
      if (pending_.size() == kEtMaxLineBytes) {
        lines.push_back(decode_lossy(pending_));
        pending_.clear();
      }
      continue;
    }
    pending_.append(rest.substr(0, feed_at));
    rest.remove_prefix(feed_at + 1);
    lines.push_back(finish_line(pending_));
    pending_.clear();
  }
  return lines;
}

std::optional<std::string> EtLineSplitter::finish() {
  if (pending_.empty()) return std::nullopt;
  auto line = decode_lossy(pending_);
  pending_.clear();
  return line;
}

bool is_unknown_credential(std::string_view line) {
  return line.find(kUnknownCredential) != std::string_view::npos;
}

}  // namespace zentra::cloud
