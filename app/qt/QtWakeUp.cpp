#include "QtWakeUp.h"

#include <QCoreApplication>
#include <QEvent>

#include "UiQueue.h"

namespace {

const QEvent::Type kRunPendingEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

}  // namespace

TQtWakeUp::TQtWakeUp(TUiQueue& queue) : queue_(queue) {
  // The queue calls this with its lock held: it only posts. A plain QEvent built inside Qt
  // carries no data of ours across threads.
  queue_.SetWakeUp([this] { QCoreApplication::postEvent(this, new QEvent(kRunPendingEvent)); });
}

TQtWakeUp::~TQtWakeUp() {
  queue_.SetWakeUp({});
}

bool TQtWakeUp::event(QEvent* e) {
  if (e->type() != kRunPendingEvent) return QObject::event(e);
  try {
    queue_.RunPending();
  } catch (...) {
    // RunPending hands every failure of a call back to its worker; nothing else may escape.
  }
  return true;
}
