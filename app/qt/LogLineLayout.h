// The logs' lines a fixed height apart: the window is drawn for lines of 13 pixels at 96 dpi,
// the height of one line of its font on the system it was designed on, while Qt spaces the
// Tahoma face's lines 11 pixels apart.
#pragma once

class QPlainTextEdit;

// One line of the window font at 96 dpi, as the users list's rows. In the window's logical
// pixels, so it scales with the window on a denser screen.
inline constexpr int kLogLineHeight = 13;

// Gives the log a document whose every line, wrapped ones included, is `height` pixels below the
// one before (or the font's own line height, when that is larger, so lines never overlap).
// Call before anything else is set on the log's document.
void SetLogLineHeight(QPlainTextEdit& log, int height = kLogLineHeight);
