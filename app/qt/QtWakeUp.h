// Connects the UI queue to the Qt event loop: a worker's wake-up posts an event to an object
// of the UI thread, and handling that event runs the queue. Posted events are delivered by
// every event loop of the thread, modal ones included.
#pragma once

#include <QObject>

class TUiQueue;

class TQtWakeUp : public QObject {
 public:
  // Construct on the UI thread, after the application object.
  explicit TQtWakeUp(TUiQueue& queue);
  ~TQtWakeUp() override;

 protected:
  bool event(QEvent* e) override;

 private:
  TUiQueue& queue_;
};
