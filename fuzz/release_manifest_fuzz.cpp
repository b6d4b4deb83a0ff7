// The release check's answer on arbitrary text: the strict reading of the
// manifest, its canonical signed text and the signature and field checks.
// Nothing may crash, and a manifest that was read always gives a signed text
// that begins with the header line and ends with a line feed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "update/release_manifest.hpp"
#include "update/release_verify.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zentra;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto answer = update::read_check_response(text);
  if (!answer) return 0;
  const std::string signed_text = update::canonical_signed_text(answer->manifest);
  if (!signed_text.starts_with("tolvak-release-v1\n") || !signed_text.ends_with("\n")) std::abort();
  // A real key (RFC 8032 test 1) and entries that must be skipped.
  static const std::vector<std::string> keys = {"", "not base64",
                                                "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="};
  auto valid = update::validate_release_manifest(answer->manifest, keys);
  // Nobody can sign for that key here, so nothing may pass.
  if (valid) std::abort();
  return 0;
}
