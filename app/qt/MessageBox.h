// The program's modal boxes (the warning box and the error box): one OK button, drawn in the
// window's face, and wide enough that the window manager need not cut their caption short.
#pragma once

#include <QMessageBox>
#include <QString>

// A window manager draws a caption in a title face of its own, commonly bold and larger than
// the window's, beside an icon and up to three buttons: the box leaves room for the caption in
// the window's face a quarter larger and bold, and for three buttons of 24 px (at 96 dpi).
inline constexpr double kTitleFaceScale = 1.25;
inline constexpr int kTitleButtonsWidth = 3 * 24;

// The width a box needs for its caption, in pixels of the owner's screen.
int CaptionRoom(const QString& caption, const QWidget& owner);
// Shows the box modally and returns once it is dismissed.
void ShowBox(QWidget* owner, QMessageBox::Icon icon, const QString& caption, const QString& text);
