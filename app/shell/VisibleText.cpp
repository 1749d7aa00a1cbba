#include "VisibleText.h"

#include <cstdint>
#include <cstdio>

namespace {

// The bidi control encoded at text[i], or 0 when there is none; its length in `length`.
std::uint32_t BidiControlAt(std::string_view text, std::size_t i, std::size_t& length) {
  const auto byte = [&](std::size_t k) {
    return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
  };
  if (byte(i) == 0xD8 && byte(i + 1) == 0x9C) {
    length = 2;
    return 0x061C;
  }
  if (byte(i) != 0xE2 || (byte(i + 1) != 0x80 && byte(i + 1) != 0x81)) return 0;
  const std::uint32_t cp = 0x2000u + ((byte(i + 1) & 0x3Fu) << 6) + (byte(i + 2) & 0x3Fu);
  if ((byte(i + 2) & 0xC0u) != 0x80u) return 0;
  const bool control = cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
                       (cp >= 0x2066 && cp <= 0x2069);
  length = 3;
  return control ? cp : 0;
}

}  // namespace

std::string EscapeBidiControls(std::string_view text) {
  std::string out;
  std::size_t done = 0;  // text before this is in out
  // Every bidi control begins with one of these two bytes; most texts have neither.
  for (std::size_t i = text.find_first_of("\xD8\xE2"); i != std::string_view::npos;
       i = text.find_first_of("\xD8\xE2", i + 1)) {
    std::size_t length = 0;
    const std::uint32_t cp = BidiControlAt(text, i, length);
    if (cp == 0) continue;
    // Bidi controls need four digits; the room for any value keeps the format from ever cutting.
    char escape[sizeof "<U+FFFFFFFF>"];
    std::snprintf(escape, sizeof escape, "<U+%04X>", static_cast<unsigned>(cp));
    out.append(text.substr(done, i - done)).append(escape);
    done = i + length;
    i = done - 1;
  }
  if (done == 0) return std::string(text);
  return out.append(text.substr(done));
}
