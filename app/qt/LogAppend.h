// Adding a line to a log the user can also type into.
#pragma once

#include <QString>

class QPlainTextEdit;

// Makes text a new line at the end of the log: text + line break when the log is empty or
// ends with a line break, otherwise (typed text after the last break) line break + text.
// CR LF, CR and LF inside text all break the line. The cursor moves behind the insertion,
// which is scrolled into view.
void AppendLogLine(QPlainTextEdit& log, QString text);
