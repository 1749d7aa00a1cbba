// Connects the UI queue to the Qt event loop. A worker's wake-up writes to an eventfd; a socket
// notifier of the UI thread sees it and runs the queue. Socket notifiers are served by every
// event loop of the thread, modal ones included. No object crosses threads this way: the queue's
// own lock is the only thing the two threads share.
#pragma once

#include <QObject>

#include "Fd.h"

class QSocketNotifier;
class TUiQueue;

class TQtWakeUp : public QObject {
 public:
  // Construct on the UI thread, after the application object.
  explicit TQtWakeUp(TUiQueue& queue);
  ~TQtWakeUp() override;

  // While held, the queue is not run (wake-ups wait in the eventfd): for an event loop that
  // must not run handed-off work, such as the window's turns during a connect.
  void Hold(bool held);

 private:
  void RunQueue();

  TUiQueue& queue_;
  TFd event_fd_;
  QSocketNotifier* notifier_ = nullptr;
};
