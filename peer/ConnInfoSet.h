// The connection-info set: the payload of command 17, lines taken in groups of
// user id, host and UDP port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Splits at CR LF, CR alone or LF alone (LF CR is two breaks). A break at the very end adds no
// empty line; a NUL ends the text.
std::vector<std::string> SplitSetLines(std::string_view text);

// The same lines one at a time, as views into the text, so that a set need not be split whole.
class TSetLineReader {
 public:
  explicit TSetLineReader(std::string_view text) : text_(text.substr(0, text.find('\0'))) {}
  // The next line; false after the last one.
  bool Next(std::string_view& line);

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// "GetConnInfoSet : " followed by the lines, each ended by CR LF, the whole text trimmed of
// bytes 0x00..0x20 at both ends: a first id " bob" keeps its blank after the prefix, and an
// empty set logs "GetConnInfoSet :".
std::string ConnInfoLogLine(const std::vector<std::string>& lines);

// Optional leading spaces, optional sign, then decimal digits, or hexadecimal digits after "$",
// "x", "X", "0x" or "0X"; nothing after the digits. Decimal must fit a signed 32-bit integer;
// hexadecimal may use all 32 bits and is read as a signed pattern.
// Throws EP2PError("'<text>' is not a valid integer value") otherwise.
std::int32_t StrToInt32(const std::string& text);
