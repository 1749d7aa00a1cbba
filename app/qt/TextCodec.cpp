#include "TextCodec.h"

#include <QByteArray>

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one (overlong forms,
// surrogates and code points above U+10FFFF included).
std::size_t Utf8SequenceLength(const std::string& s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return len;
}

}  // namespace

std::string ToLocalBytes(const QString& text) {
  const QByteArray bytes = text.toLocal8Bit();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

QString FromLocalBytes(const std::string& bytes) {
  // Runs of well-formed UTF-8 are decoded in one go (a 16 MiB frame goes through here);
  // each byte outside them is one Latin-1 character.
  QString text;
  text.reserve(static_cast<qsizetype>(bytes.size()));
  std::size_t run = 0;  // start of the current well-formed run
  std::size_t i = 0;
  const auto flush = [&] {
    if (i > run) text += QString::fromUtf8(bytes.data() + run, static_cast<qsizetype>(i - run));
  };
  while (i < bytes.size()) {
    const std::size_t len = Utf8SequenceLength(bytes, i);
    if (len != 0) {
      i += len;
      continue;
    }
    flush();
    text += QChar(static_cast<unsigned char>(bytes[i]));
    run = ++i;
  }
  flush();
  return text;
}
