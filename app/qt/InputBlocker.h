// Drops the user's input to every window while it lives, and lets everything else through,
// a window manager's close among it.
//
// The connect's wait turns the event loop so that the window repaints and a close is seen, yet
// the user must not start anything while the connect holds the handler. Qt's own way to keep
// input out (QEventLoop::ExcludeUserInputEvents) also holds back a window manager's close on
// X11 (its xcb platform counts WM_DELETE_WINDOW as user input), so the close waited for the
// connect's time limit.
#pragma once

#include <QObject>

class TInputBlocker : public QObject {
 public:
  // Filters the application's events from now on.
  TInputBlocker();
  ~TInputBlocker() override;
  TInputBlocker(const TInputBlocker&) = delete;
  TInputBlocker& operator=(const TInputBlocker&) = delete;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};
