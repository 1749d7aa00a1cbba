#include "LogAppend.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>

namespace {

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

// Removes the oldest lines while the log is over its character bound (line breaks not
// counted); the line bound is the document's own.
void DropOldest(QTextDocument& doc) {
  while (doc.characterCount() - doc.blockCount() > kMaxLogChars && doc.blockCount() > 1) {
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
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  text = KeepTail(text);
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
