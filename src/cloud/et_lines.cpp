#include "cloud/et_lines.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace zentra::cloud {
namespace {

// A line that ended at a line feed loses a carriage return before it.
std::string finish_line(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  return base::to_utf8_lossy(raw);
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
        lines.push_back(base::to_utf8_lossy(pending_));
        pending_.erase(0, kEtMaxLineBytes - kEtLineOverlapBytes);
        carried_ = pending_.size();
      }
      continue;
    }
    pending_.append(rest.substr(0, feed_at));
    rest.remove_prefix(feed_at + 1);
    lines.push_back(finish_line(pending_));
    pending_.clear();
    carried_ = 0;
  }
  return lines;
}

std::optional<std::string> EtLineSplitter::finish() {
  // Bytes only carried over from a delivered piece are no line of their own.
  const bool nothing_new = pending_.size() == carried_;
  auto line = base::to_utf8_lossy(pending_);
  pending_.clear();
  carried_ = 0;
  if (nothing_new) return std::nullopt;
  return line;
}

bool is_unknown_credential(std::string_view line) {
  return line.find(kEtUnknownCredential) != std::string_view::npos;
}

}  // namespace zentra::cloud
