// Strict UTF-8 validation for string fields: rejects overlong forms,
// surrogates, code points above U+10FFFF and truncated sequences.
#pragma once

#include "base/bytes.hpp"

namespace zentra::proto {

bool is_utf8(base::ByteView bytes);

}  // namespace zentra::proto
