/*
 * An event filter on the whole application, in force for exactly the object's lifetime, so the
 * application object must exist before it and outlive it. eventFilter sorts by event type alone,
 * whichever object the event was meant for.
 */
#include "InputBlocker.h"

#include <QCoreApplication>
#include <QEvent>

TInputBlocker::TInputBlocker() {
  QCoreApplication::instance()->installEventFilter(this);
}

TInputBlocker::~TInputBlocker() {
  QCoreApplication::instance()->removeEventFilter(this);
}

bool TInputBlocker::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::NativeGesture:
    case QEvent::Gesture:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
      // True ends delivery here: the event is lost, not kept for later. Paint, timer and close
      // events take the default branch.
      return true;
    default:
      return QObject::eventFilter(watched, event);
  }
}
