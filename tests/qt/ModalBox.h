// Lets a test act on a modal message box while its exec() loop runs.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QTimer>
#include <functional>

// Polls the event loop for up to 5 s for a QMessageBox to become the active modal widget and
// calls act with it; act must close the box. Call it before the code that opens the box.
inline void OnModalBox(std::function<void(QMessageBox*)> act) {
  auto* poll = new QTimer(qApp);
  const QDeadlineTimer deadline(5000);
  QObject::connect(poll, &QTimer::timeout, poll, [poll, deadline, act = std::move(act)] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr && !deadline.hasExpired()) return;
    poll->stop();
    poll->deleteLater();
    if (box != nullptr) act(box);
  });
  poll->start(10);
}

// What a test reads from a box before closing it.
struct TBoxSeen {
  bool shown = false;
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
  QWidget* owner = nullptr;
  QFont font;
  int width = 0;
};

// Records the next modal message box and closes it with OK.
inline void RecordAndCloseBox(TBoxSeen& seen) {
  OnModalBox([&seen](QMessageBox* box) {
    seen = {true,
            box->windowTitle(),
            box->text(),
            box->icon(),
            box->standardButtons(),
            box->parentWidget(),
            box->font(),
            box->width()};
    if (QAbstractButton* ok = box->button(QMessageBox::Ok))
      ok->click();
    else
      box->reject();
  });
}
