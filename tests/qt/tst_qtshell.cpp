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
#include "HandlerGuard.h"
#include "ModalBox.h"
#include "WindowUnderTest.h"

// Runs a fresh window with its hand-off queue for each test and drives it with real clicks and
// keys. Tests replace a handler or call the window's methods, then read the widgets back by object
// name. Modal boxes block the test thread, so whatever inspects or closes a box has to be set up
// before the action that opens it.
class TstQtShell : public QObject {
  Q_OBJECT

 private slots:
  // The failing-click test expects this path to come out as the title "P2pclient": no directory,
  // no extension, and only the first letter in upper case.
  void initTestCase() { SetErrorBoxCaption(ApplicationTitle("/opt/bin/P2PClient.exe")); }
  void init();
  void cleanup();

  void failingClickShowsErrorBox();
  void handOffRunsWhileModalBoxIsOpen();
  void msgDeleteEmptiesBothLogsOnly();

 private:
  template <class T>
  T* Child(const char* name) {
    return ui_->window.findChild<T*>(QString::fromLatin1(name));
  }

  std::unique_ptr<TWindowUnderTest> ui_;
};

void TstQtShell::init() {
  ui_ = std::make_unique<TWindowUnderTest>();
  QVERIFY(QTest::qWaitForWindowExposed(&ui_->window));
}

void TstQtShell::cleanup() {
  ui_.reset();
}

void TstQtShell::failingClickShowsErrorBox() {
  struct Row {
    const char* name;
    std::function<void()> fail;
    QString text;
  };
  // The expected text gains a full stop after a letter: "Connection refused" becomes "Connection
  // refused.", while a closing "!" or "." stays as it is and an empty message stays empty.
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
    ui_->window.OnSendMsgClick = [&] {
      row.fail();
      // Reached only if row.fail() returns, so the flag shows that the exception really left the
      // handler.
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
  ui_->window.OnSendMsgClick = [&] { ran = true; };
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
    // The worker starts once the box is up, so its call has to be served from the event loop the
    // box itself runs.
    worker = std::thread([&] {
      try {
        ui_->queue.Synchronize([&] {
          ran_inside_box = QApplication::activeModalWidget() == open_box;
          ui_->window.AppendLine(TLogId::PeerChat, "datagram");
          open_box->accept();
        });
        worker_returned = true;
      } catch (const EHandOffCancelled&) {
      }
    });
  });
  ui_->window.WarningBox("Select a user first", "Warning");
  ui_->queue.Close();  // releases the worker if its call never ran
  // Join before the checks: a failing QVERIFY returns at once, and destroying a std::thread that
  // is still joinable ends the program. Joining also makes worker_returned readable here without a
  // race.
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
  ui_->window.AppendLine(TLogId::ServerLog, "Connected.");
  ui_->window.AppendLine(TLogId::PeerChat, "amy : hello");
  // Text the user typed has to go as well as the lines the program appended.
  QTest::keyClicks(tcp_log, QStringLiteral("typed"));
  QTest::keyClicks(udp_log, QStringLiteral("typed too"));
  ui_->window.AddUser("amy");
  ui_->window.AddUser("bob");
  users->setCurrentRow(1);

  QTest::mouseClick(Child<QPushButton>("BtnRecvMsgDel"), Qt::LeftButton);
  QVERIFY(tcp_log->toPlainText().isEmpty());
  QVERIFY(udp_log->toPlainText().isEmpty());
  QCOMPARE(users->count(), 2);
  QCOMPARE(ui_->window.SelectedUser(), 1);
}

QTEST_MAIN(TstQtShell)
#include "tst_qtshell.moc"
