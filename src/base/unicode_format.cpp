#include "base/unicode_format.hpp"

#include <algorithm>

#include "base/unicode_format_ranges.hpp"

namespace zentra::base {
namespace {

using unicode_data::CodePointRange;
using unicode_data::kFormatOrIgnorable;

// The search below needs runs in order that neither overlap nor touch; a
// fault of the generator shows as a build error.
constexpr bool runs_are_ordered() {
  char32_t next = 0;
  for (const CodePointRange& run : kFormatOrIgnorable) {
    if (run.first < next || run.last < run.first) return false;
    next = run.last + 2;
  }
  return true;
}
static_assert(runs_are_ordered());

}  // namespace

bool is_format_or_ignorable(char32_t c) {
  // The first run that ends at or after `c`: `c` is in it or in none.
  const auto run = std::ranges::lower_bound(kFormatOrIgnorable, c, {}, &CodePointRange::last);
  return run != kFormatOrIgnorable.end() && run->first <= c;
}

}  // namespace zentra::base
