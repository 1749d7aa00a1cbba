// The window wired to the client logic: the error box of the handler guard, the hand-off to
// the UI thread inside a modal loop, and "Msg Delete".
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "ErrorText.h"
#include "FormWiring.h"
#include "HandlerGuard.h"
#include "ModalBox.h"
#include "QtMainWindow.h"
#include "QtWakeUp.h"
#include "UiQueue.h"
#include "uNATClient.h"

class TstQtShell : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { SetErrorBoxCaption(ApplicationTitle("/opt/bin/P2PClient.exe")); }
  void init();
  void cleanup();

  void failingClickShowsErrorBox();
  void handOffRunsWhileModalBoxIsOpen();
  void msgDeleteEmptiesBothLogsOnly();

 private:
  template <class T>
  T* Child(const char* name) {
    return window_->findChild<T*>(QString::fromLatin1(name));
  }

  // Declared in the order main() builds them; destroyed form first.
  std::unique_ptr<TUiQueue> queue_;
  std::unique_ptr<TQtWakeUp> wake_up_;
  std::unique_ptr<TQtMainWindow> window_;
  std::unique_ptr<TFrmP2PClient> form_;
};

void TstQtShell::init() {
  queue_ = std::make_unique<TUiQueue>();
  wake_up_ = std::make_unique<TQtWakeUp>(*queue_);
  window_ = std::make_unique<TQtMainWindow>();
  form_ = std::make_unique<TFrmP2PClient>(*window_, *queue_,
                                          [] { return std::vector<std::string>{"127.0.0.1"}; });
  WireForm(*window_, *form_, *wake_up_);
  window_->show();
  QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
}

void TstQtShell::cleanup() {
  form_.reset();
  window_.reset();
  wake_up_.reset();
  queue_.reset();
}

void TstQtShell::failingClickShowsErrorBox() {
  struct Row {
    const char* name;
    std::function<void()> fail;
    QString text;
  };
  const Row rows[] = {
      {"message ending in a letter", [] { throw std::runtime_error("Connection refused"); },
       QStringLiteral("Connection refused.")},
      {"message ending in !", [] { throw std::runtime_error("Host not found!"); },
       QStringLiteral("Host not found!")},
      {"message ending in .", [] { throw std::logic_error("Socket Error # 10061."); },
       QStringLiteral("Socket Error # 10061.")},
      {"empty message", [] { throw std::runtime_error(""); }, QString()},
      {"not a std::exception", [] { throw 42; }, QStringLiteral("Unknown exception.")},
  };
  for (const Row& row : rows) {
    bool finished = false;
    window_->OnSendMsgClick = [&] {
      row.fail();
      finished = true;
    };
    TBoxSeen seen;
    RecordAndCloseBox(seen);
    QTest::mouseClick(Child<QPushButton>("BtnSendMsg"), Qt::LeftButton);
    QVERIFY2(seen.shown, row.name);
    QVERIFY2(!finished, row.name);
    QCOMPARE(seen.text, row.text);
    QCOMPARE(seen.title, QStringLiteral("P2pclient"));
    QCOMPARE(seen.icon, QMessageBox::Critical);
    QCOMPARE(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
  }
  // The event loop goes on: the window still handles clicks.
  bool ran = false;
  window_->OnSendMsgClick = [&] { ran = true; };
  QTest::mouseClick(Child<QPushButton>("BtnSendMsg"), Qt::LeftButton);
  QVERIFY(ran);
}

void TstQtShell::handOffRunsWhileModalBoxIsOpen() {
  QMessageBox* open_box = nullptr;
  bool ran_inside_box = false;
  bool worker_returned = false;
  std::thread worker;
  OnModalBox([&](QMessageBox* box) {
    open_box = box;
    // Closes the box even if the call never comes, so the test cannot hang.
    QTimer::singleShot(5000, box, [box] { box->reject(); });
    worker = std::thread([&] {
      try {
        queue_->Synchronize([&] {
          ran_inside_box = QApplication::activeModalWidget() == open_box;
          window_->AppendLine(TLogId::mmoUDPMsg, "datagram");
          open_box->accept();
        });
        worker_returned = true;
      } catch (const EHandOffCancelled&) {
      }
    });
  });
  window_->WarningBox("Select a user first", "Warning");
  queue_->Close();  // releases the worker if its call never ran
  if (worker.joinable()) worker.join();
  QVERIFY(open_box != nullptr);
  QVERIFY(ran_inside_box);
  QVERIFY(worker_returned);
  QCOMPARE(Child<QPlainTextEdit>("mmoUDPMsg")->toPlainText(), QStringLiteral("datagram\n"));
}

void TstQtShell::msgDeleteEmptiesBothLogsOnly() {
  auto* tcp_log = Child<QPlainTextEdit>("mmoTCPMsg");
  auto* udp_log = Child<QPlainTextEdit>("mmoUDPMsg");
  auto* users = Child<QListWidget>("lbUsers");
  window_->AppendLine(TLogId::mmoTCPMsg, "Connected.");
  window_->AppendLine(TLogId::mmoUDPMsg, "amy : hello");
  QTest::keyClicks(tcp_log, QStringLiteral("typed"));
  QTest::keyClicks(udp_log, QStringLiteral("typed too"));
  window_->AddUser("amy");
  window_->AddUser("bob");
  users->setCurrentRow(1);

  QTest::mouseClick(Child<QPushButton>("BtnRecvMsgDel"), Qt::LeftButton);
  QVERIFY(tcp_log->toPlainText().isEmpty());
  QVERIFY(udp_log->toPlainText().isEmpty());
  QCOMPARE(users->count(), 2);
  QCOMPARE(window_->SelectedUser(), 1);
}

QTEST_MAIN(TstQtShell)
#include "tst_qtshell.moc"
