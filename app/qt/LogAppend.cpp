#include "LogAppend.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

void AppendLogLine(QPlainTextEdit& log, QString text) {
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  // An empty last block means the log is empty or its text ends with a line break.
  const bool at_line_start = log.document()->lastBlock().text().isEmpty();
  QTextCursor cursor(log.document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(at_line_start ? text + QLatin1Char('\n') : QLatin1Char('\n') + text);
  log.setTextCursor(cursor);
  log.ensureCursorVisible();
}
