// Cuts an EasyTier output stream into text lines: a line ends at a line
// feed, which is removed together with a carriage return right before it;
// text left at the end of the stream is one last line. Bytes that are not
// UTF-8 become U+FFFD, so that odd output never stops the reader. Used by
// the child's two reader tasks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace zentra::cloud {

// The text of a peer's rejection of the credential.
inline constexpr std::string_view kEtUnknownCredential = "invalid proof and unknown credential";

// A line longer than this is delivered in pieces of this size, so that a
// child that never writes a line feed cannot make the host buffer without
// bound.
inline constexpr std::size_t kEtMaxLineBytes = 64 * 1024;
// Each piece after the first starts with the last bytes of the piece before,
// so that the rejection text is whole in one piece even where a cut falls
// inside it.
inline constexpr std::size_t kEtLineOverlapBytes = kEtUnknownCredential.size() - 1;

class EtLineSplitter {
 public:
  // Every line completed by `chunk`, in order.
  std::vector<std::string> feed(base::ByteView chunk);
  // The unterminated rest at the end of the stream, if any.
  std::optional<std::string> finish();

 private:
  std::string pending_;
  // How many bytes at the start of `pending_` were delivered already, as the
  // end of the piece before.
  std::size_t carried_ = 0;
};

// Whether a line is a peer's rejection of the credential (exact case).
bool is_unknown_credential(std::string_view line);

}  // namespace zentra::cloud
