/*
 * Cuts text into lines and reads number text as a 32-bit integer. The line reader only moves a
 * position through a view, so the text must outlive both the reader and the lines it hands out;
 * SplitSetLines runs it to the end and copies each line.
 */
#include "ConnInfoSet.h"

#include "SocketError.h"
#include "TextTrim.h"

bool TSetLineReader::Next(std::string_view& line) {
  if (pos_ >= text_.size()) return false;
  const std::size_t end = text_.find_first_of("\r\n", pos_);
  if (end == std::string_view::npos) {
    line = text_.substr(pos_);
    pos_ = text_.size();
    return true;
  }
  line = text_.substr(pos_, end - pos_);
  // For "a\r\nb" end is 1 and the next line starts at 3. A CR as the last byte counts as one
  // break, with nothing read beyond it.
  pos_ = end + ((text_[end] == '\r' && end + 1 < text_.size() && text_[end + 1] == '\n') ? 2 : 1);
  return true;
}

std::vector<std::string> SplitSetLines(std::string_view text) {
  TSetLineReader reader(text);
  std::vector<std::string> lines;
  for (std::string_view line; reader.Next(line);) lines.emplace_back(line);
  return lines;
}

std::string ConnInfoLogLine(const std::vector<std::string>& lines) {
  // The prefix is part of the trimmed text: a blank that begins the first id stays after it.
  std::string text = "GetConnInfoSet : ";
  for (const auto& line : lines) text += line + "\r\n";
  return TrimControls(text);
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::int32_t StrToInt32(const std::string& text) {
  const auto invalid = [&text] { return EP2PError("'" + text + "' is not a valid integer value"); };
  std::size_t i = text.find_first_not_of(' ');
  if (i == std::string::npos) throw invalid();
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';

  bool hex = false;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  // Catches a sign or prefix without digits, such as "-" or "0x".
  if (i == text.size()) throw invalid();

  // Accumulate in 64 bits and stop as soon as the value leaves the range it may have.
  const std::uint64_t limit = hex ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const int d = hex ? HexDigit(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    if (d < 0) throw invalid();
    value = value * (hex ? 16 : 10) + static_cast<unsigned>(d);
    if (value > limit) throw invalid();
  }
  const auto pattern = static_cast<std::uint32_t>(value);
  // Negating as unsigned avoids signed overflow: "-2147483648" has the pattern 0x80000000, which
  // negates to itself and reads back as the lowest value. "$FFFFFFFF" gives -1.
  return static_cast<std::int32_t>(negative ? 0u - pattern : pattern);
}
