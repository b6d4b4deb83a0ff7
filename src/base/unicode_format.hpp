// Characters that take part in how text is laid out or joined while showing
// nothing of their own: bidi controls, zero-width spaces and joiners, soft
// hyphens, fillers, variation selectors, tag characters. Texts from outside
// are kept from hiding or reordering what a reader sees with it.
#pragma once

namespace zentra::base {

// Whether `c` is a format character (general category Cf) or a
// Default_Ignorable_Code_Point, unassigned ones reserved for them included.
bool is_format_or_ignorable(char32_t c);

}  // namespace zentra::base
