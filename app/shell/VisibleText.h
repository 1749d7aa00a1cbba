// Text from the server or a peer as the window shows it. Bidirectional control characters
// reorder what follows them on screen: an id could pass for another, or a message read
// backwards. They are shown as visible escapes instead, the same in every window.
#pragma once

#include <string>
#include <string_view>

// The text (UTF-8, as the core's bytes are on this system) with every bidi control (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) replaced by "<U+XXXX>", its code point in
// four upper-case hexadecimal digits. Every other byte stays as it is.
std::string EscapeBidiControls(std::string_view text);
