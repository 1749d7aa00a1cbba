#include "LogAppend.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>

namespace {

// CR LF and CR become LF, in one pass (QString::replace moves the rest of the text for each
// CR LF it shortens, which takes seconds on a frame of 16 MiB).
QString NormalizeBreaks(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == QLatin1Char('\r')) {
      out += QLatin1Char('\n');
      if (i + 1 < text.size() && text[i + 1] == QLatin1Char('\n')) ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The last kMaxLogLines lines and kMaxLogChars characters of text: what would be left of it
// anyway, so that a flood costs no more than the bound to insert.
QString KeepTail(const QString& text) {
  qsizetype start = 0;
  int breaks = 0;
  for (qsizetype i = text.size(); i-- > 0;) {
    if (text[i] == QLatin1Char('\n') && ++breaks == kMaxLogLines) {
      start = i + 1;
      break;
    }
  }
  start = std::max(start, text.size() - kMaxLogChars);
  return start == 0 ? text : text.mid(start);
}

// Breaks every line longer than kMaxLogLineChars into lines of that length.
QString BreakLongLines(const QString& text) {
  QString out;
  out.reserve(text.size() + text.size() / kMaxLogLineChars + 1);
  qsizetype run = 0;  // characters since the last line break
  for (const QChar c : text) {
    if (c == QLatin1Char('\n')) {
      run = 0;
    } else if (run++ == kMaxLogLineChars) {
      out += QLatin1Char('\n');
      run = 1;
    }
    out += c;
  }
  return out;
}

int LineCount(const QTextDocument& doc) {
  // An empty last block is the place after a final line break, not a line.
  return doc.blockCount() - (doc.lastBlock().text().isEmpty() ? 1 : 0);
}

// Removes the oldest lines while the log is over one of its bounds (line breaks are not
// counted as characters). The document's own block limit does most of the line bound; this
// also covers a log whose last line has no break (typed text).
void DropOldest(QTextDocument& doc) {
  while (
      (LineCount(doc) > kMaxLogLines || doc.characterCount() - doc.blockCount() > kMaxLogChars) &&
      doc.blockCount() > 1) {
    QTextCursor cursor(doc.firstBlock());
    cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
  }
}

}  // namespace

void BoundLog(QPlainTextEdit& log) {
  // When the text ends with a line break its last block is empty: N lines are N + 1 blocks.
  log.setMaximumBlockCount(kMaxLogLines + 1);
}

void AppendLogLine(QPlainTextEdit& log, QString text) {
  text = BreakLongLines(KeepTail(NormalizeBreaks(text)));
  // An empty last block means the log is empty or its text ends with a line break.
  const bool at_line_start = log.document()->lastBlock().text().isEmpty();
  QTextCursor cursor(log.document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(at_line_start ? text + QLatin1Char('\n') : QLatin1Char('\n') + text);
  DropOldest(*log.document());
  cursor.movePosition(QTextCursor::End);
  log.setTextCursor(cursor);
  log.ensureCursorVisible();
}
