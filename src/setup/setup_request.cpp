#include "setup/setup_request.hpp"

#include <cstddef>
#include <cstdint>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace zentra::setup {
namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr std::string_view kDefaultTarget = "/";

// The words of `line` separated by runs of white space, at most `count`.
std::vector<std::string_view> first_words(std::string_view line, std::size_t count) {
  std::vector<std::string_view> words;
  std::size_t at = 0, start = 0;
  bool in_word = false;
  while (at < line.size() && words.size() < count) {
    const std::size_t here = at;
    const bool space = base::is_unicode_space(base::next_code_point(line, at));
    if (space && in_word) {
      words.push_back(line.substr(start, here - start));
      in_word = false;
    } else if (!space && !in_word) {
      start = here;
      in_word = true;
    }
  }
  if (in_word && words.size() < count) words.push_back(line.substr(start));
  return words;
}

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view trim_spaces(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

SetupRequest parse_setup_request(std::string_view text) {
  SetupRequest request;
  const auto line_end = text.find('\n');
  const std::string_view first_line = without_cr(text.substr(0, line_end));

  const auto words = first_words(first_line, 2);
  request.method = words.size() > 0 ? words[0] : std::string_view{};
  const std::string_view target = words.size() > 1 ? words[1] : kDefaultTarget;
  const auto question = target.find('?');
  request.path = target.substr(0, question);
  request.query =
      question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);

  const auto header_end = text.find(kHeaderEnd);
  if (header_end != std::string_view::npos)
    request.body = text.substr(header_end + kHeaderEnd.size());
  if (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 1;
    const std::size_t end = header_end == std::string_view::npos ? text.size() : header_end;
    if (end > start) request.headers = text.substr(start, end - start);
  }
  return request;
}

std::vector<std::string_view> header_values(std::string_view headers, std::string_view name) {
  std::vector<std::string_view> values;
  while (!headers.empty()) {
    const auto end = headers.find('\n');
    const std::string_view line = without_cr(headers.substr(0, end));
    headers = end == std::string_view::npos ? std::string_view{} : headers.substr(end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (base::equal_ignoring_ascii_case(line.substr(0, colon), name)) {
      values.push_back(trim_spaces(line.substr(colon + 1)));
    }
  }
  return values;
}

}  // namespace zentra::setup
