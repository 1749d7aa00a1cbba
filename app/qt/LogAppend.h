// Adding a line to a log the user can also type into.
#pragma once

#include <QString>

class QPlainTextEdit;

// Each log keeps its last lines only, so no sender (a server's sets, a peer's datagrams) can
// grow the window's memory without bound. 10,000 lines are hours of a busy chat and far more
// than anyone scrolls back through.
inline constexpr int kMaxLogLines = 10000;
// Long lines are bounded too: 10,000 lines of up to 200 characters fit. A log of this size
// still lays out and scrolls at once; older lines go first, as with the line bound.
inline constexpr int kMaxLogChars = 2000000;
// A wrapped line costs time to lay out that grows with the square of its length (measured:
// 8,192 characters 19 ms, 131,072 characters 3.3 s). Longer lines are broken after every
// this many characters; it is the largest datagram the peer log shows.
inline constexpr int kMaxLogLineChars = 8192;

// Gives the log its bounds (kMaxLogLines, kMaxLogChars); AppendLogLine keeps them.
void BoundLog(QPlainTextEdit& log);

// Makes text a new line at the end of the log: text + line break when the log is empty or
// ends with a line break, otherwise (typed text after the last break) line break + text.
// CR LF, CR and LF inside text all break the line. The cursor moves behind the insertion,
// which is scrolled into view. A line longer than kMaxLogLineChars is broken into lines of
// that length. Once the log is over its bounds its oldest lines go; of a text that alone is
// over them, only its last lines (its last characters) are inserted.
void AppendLogLine(QPlainTextEdit& log, QString text);
