#include "ByteLimitValidator.h"

#include <algorithm>

#include "TextCodec.h"

namespace {

std::size_t ByteSize(const QString& s) {
  return ToLocalBytes(s).size();
}

// Number of QChars of the character that ends just before index end (2 for a surrogate pair).
int CharLengthBefore(const QString& s, int end) {
  if (end >= 2 && s.at(end - 1).isLowSurrogate() && s.at(end - 2).isHighSurrogate()) return 2;
  return 1;
}

// Start of the shortest run of whole characters ending at end whose removal saves excess
// bytes, or 0 when even the whole run before end is not enough.
int CutStart(const QString& s, int end, std::size_t excess) {
  int start = end;
  std::size_t saved = 0;
  while (start > 0 && saved < excess) {
    const int n = CharLengthBefore(s, start);
    start -= n;
    saved += ByteSize(s.mid(start, n));
  }
  return start;
}

}  // namespace

TByteLimitValidator::TByteLimitValidator(int max_bytes, QObject* parent)
    : QValidator(parent), max_bytes_(static_cast<std::size_t>(max_bytes)) {}

QValidator::State TByteLimitValidator::validate(QString& input, int& pos) const {
  std::size_t size = ByteSize(input);
  if (size <= max_bytes_) return Acceptable;
  // What was just typed or pasted ends at the cursor: cut it back first.
  pos = std::clamp(pos, 0, static_cast<int>(input.size()));
  const int start = CutStart(input, pos, size - max_bytes_);
  input.remove(start, pos - start);
  pos = start;
  // Still too long (text set as a whole): keep its beginning.
  size = ByteSize(input);
  if (size > max_bytes_) {
    const int end = static_cast<int>(input.size());
    input.truncate(CutStart(input, end, size - max_bytes_));
    pos = std::min(pos, static_cast<int>(input.size()));
  }
  return Acceptable;
}
