// The connection-info set as a hostile server may send it. The input is the payload: its lines,
// the log line made of them, and the port conversion of every line and of the whole text are
// compared with plain implementations of the same rules.
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "ConnInfoSet.h"
#include "FuzzSupport.h"
#include "SocketError.h"

namespace {

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size()))
    s.replace(i, from.size(), to);
  return s;
}

// Every break made an LF (CR LF first, so it counts once), then the text cut at each LF; the
// piece after a final break is not a line.
std::vector<std::string> ReferenceLines(std::string_view text) {
  std::string s(text.substr(0, text.find('\0')));
  s = ReplaceAll(ReplaceAll(s, "\r\n", "\n"), "\r", "\n");
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t lf; (lf = s.find('\n', start)) != std::string::npos; start = lf + 1)
    lines.push_back(s.substr(start, lf - start));
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

std::string ReferenceLogLine(const std::vector<std::string>& lines) {
  std::string text = "GetConnInfoSet : ";
  for (const auto& l : lines) text += l + "\r\n";
  const auto control = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && control(text[b])) ++b;
  while (e > b && control(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// Spaces, a sign, a prefix, then only digits of the base; leading zeros do not count towards the
// width (10 decimal digits within the signed range, or 8 hexadecimal ones read as a pattern).
std::optional<std::int32_t> ReferencePort(std::string_view t) {
  t.remove_prefix(std::min(t.find_first_not_of(' '), t.size()));
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  for (std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
    if (t.starts_with(prefix)) {
      base = 16;
      t.remove_prefix(prefix.size());
      break;
    }
  }
  if (t.empty()) return std::nullopt;
  const std::string_view digits = base == 16 ? "0123456789abcdefABCDEF" : "0123456789";
  if (t.find_first_not_of(digits) != std::string_view::npos) return std::nullopt;
  t.remove_prefix(std::min(t.find_first_not_of('0'), t.size() - 1));
  if (t.size() > (base == 16 ? 8u : 10u)) return std::nullopt;
  std::int64_t v = 0;
  std::from_chars(t.data(), t.data() + t.size(), v, base);
  if (base == 16) {
    const auto pattern = static_cast<std::uint32_t>(v);
    return static_cast<std::int32_t>(negative ? 0u - pattern : pattern);
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

void CheckPort(const std::string& text) {
  const std::optional<std::int32_t> expected = ReferencePort(text);
  try {
    const std::int32_t got = StrToInt32(text);
    FUZZ_CHECK(expected && got == *expected);
  } catch (const EP2PError& e) {
    FUZZ_CHECK(!expected);
    // what() is a C string: it ends at the text's first NUL.
    const std::string message = "'" + text + "' is not a valid integer value";
    FUZZ_CHECK(std::string_view(e.what()) == message.substr(0, message.find('\0')));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = SplitSetLines(text);
  FUZZ_CHECK(lines == ReferenceLines(text));
  FUZZ_CHECK(ConnInfoLogLine(lines) == ReferenceLogLine(lines));
  CheckPort(text);
  for (const auto& line : lines) CheckPort(line);
  return 0;
}
