// Percent-encoding of text bytes, written once: the URI form of RFC 3986 for
// query values and user-info (the sign-in's authorize address, TURN
// credentials in the WebRTC stack's server URIs) and the form of
// application/x-www-form-urlencoded bodies as browsers write them (the
// sign-in's token request). Every byte an encoding does not keep becomes "%"
// and two upper-case hexadecimal digits, so a character of several UTF-8
// bytes becomes several escapes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zentra::base {

enum class PercentStyle {
  // Keeps ASCII letters, digits and "-._~".
  uri,
  // Keeps ASCII letters, digits and "*-._"; a space becomes "+".
  form,
};

// The most one byte of text becomes: "%XX".
inline constexpr std::size_t kPercentEscapeSize = 3;

// Appends `text` encoded in `style` to `out`: at most kPercentEscapeSize
// bytes per byte of `text`, so a caller that reserves that much first gets no
// reallocation.
void append_percent_encoded(std::string& out, std::string_view text, PercentStyle style);

// `text` encoded in the URI style.
std::string percent_encode(std::string_view text);

}  // namespace zentra::base
