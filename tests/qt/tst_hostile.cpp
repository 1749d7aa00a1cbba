// The real window against a hostile server or network: log floods stay within the logs'
// bounds, and closing the window during a connect to a host that drops SYNs ends the connect
// and closes the window without waiting for the connect's time limit.
#include <QCheckBox>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "LogAppend.h"
#include "SynDropListener.h"
#include "UiQueue.h"
#include "WindowUnderTest.h"

class TstHostile : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void logFloodKeepsTheLastLines_data();
  void logFloodKeepsTheLastLines();
  void longLinesKeepTheCharacterBound();
  void closeDuringConnectAbortsItAndCloses();

 private:
  QPlainTextEdit* Log(TLogId log) {
    return ui_->window.findChild<QPlainTextEdit*>(log == TLogId::ServerLog ? "mmoTCPMsg"
                                                                           : "mmoUDPMsg");
  }

  std::unique_ptr<TWindowUnderTest> ui_;
};

void TstHostile::init() {
  ui_ = std::make_unique<TWindowUnderTest>();
  QVERIFY(QTest::qWaitForWindowExposed(&ui_->window));
}

void TstHostile::cleanup() {
  ui_.reset();
}

Q_DECLARE_METATYPE(TLogId)

void TstHostile::logFloodKeepsTheLastLines_data() {
  QTest::addColumn<TLogId>("log");
  QTest::addColumn<int>("appends");  // appends of `lines` lines each
  QTest::addColumn<int>("lines");
  QTest::addColumn<bool>("cleared_first");  // "Msg Delete" before the flood
  QTest::addColumn<bool>("typed_first");    // a typed line without a break before the flood
  const int n = kMaxLogLines;
  for (TLogId log : {TLogId::ServerLog, TLogId::PeerChat}) {
    const char* name = log == TLogId::ServerLog ? "server log" : "peer log";
    QTest::addRow("%s: exactly the bound", name) << log << n << 1 << false << false;
    QTest::addRow("%s: one line over", name) << log << n + 1 << 1 << false << false;
    QTest::addRow("%s: a flood set of 3N lines", name) << log << 1 << 3 * n << false << false;
    QTest::addRow("%s: after Msg Delete", name) << log << 3 << n << true << false;
    QTest::addRow("%s: after typed text", name) << log << 2 << n << false << true;
  }
}

void TstHostile::logFloodKeepsTheLastLines() {
  QFETCH(TLogId, log);
  QFETCH(int, appends);
  QFETCH(int, lines);
  QFETCH(bool, cleared_first);
  QFETCH(bool, typed_first);
  QPlainTextEdit* edit = Log(log);
  if (cleared_first) {
    ui_->window.AppendLine(log, "before");
    ui_->window.ClearLog(log);
  }
  if (typed_first) edit->setPlainText(QStringLiteral("typed"));

  int next = 0;
  for (int a = 0; a < appends; ++a) {
    std::string text;
    for (int l = 0; l < lines; ++l) text += (l ? "\r\n" : "") + std::to_string(next++);
    ui_->window.AppendLine(log, text);
  }

  // The last lines in order, each once. The text ends with its line break unless the user
  // typed after the last one: then every line is added after a break instead.
  const QStringList shown = edit->toPlainText().split(QLatin1Char('\n'));
  const int trailing = typed_first ? 0 : 1;
  const int expected = std::min(next + (typed_first ? 1 : 0), kMaxLogLines);
  QCOMPARE(shown.size(), expected + trailing);
  if (trailing) QCOMPARE(shown.last(), QString());
  for (int i = 0; i < expected && i < next; ++i)
    QCOMPARE(shown[expected - 1 - i], QString::number(next - 1 - i));
  // The append rule still holds at the bound: the next line starts a line of its own.
  ui_->window.AppendLine(log, "after");
  const QStringList after = edit->toPlainText().split(QLatin1Char('\n'));
  QCOMPARE(after.size(), std::min(expected + 1, kMaxLogLines) + trailing);
  QCOMPARE(after[after.size() - 1 - trailing], QStringLiteral("after"));
}

void TstHostile::longLinesKeepTheCharacterBound() {
  QPlainTextEdit* edit = Log(TLogId::PeerChat);
  const auto chars = [edit] {
    return edit->document()->characterCount() - edit->document()->blockCount();
  };
  // Lines of 8192 bytes, the largest datagram shown, well past the character bound.
  const int lines = kMaxLogChars / 8192 + 20;
  for (int i = 0; i < lines; ++i)
    ui_->window.AppendLine(TLogId::PeerChat,
                           std::string(8191, 'a') + static_cast<char>('0' + i % 10));
  QVERIFY(chars() <= kMaxLogChars);
  QVERIFY(chars() > kMaxLogChars - 8192);  // only as many lines went as the bound needs
  QCOMPARE(edit->document()->lastBlock().previous().text().right(1),
           QString::number((lines - 1) % 10));

  // A long line is broken into lines of the bound; one alone over the character bound keeps
  // its last characters.
  const struct {
    int length;
    int lines;
  } rows[] = {{kMaxLogLineChars, 1},
              {3 * kMaxLogLineChars + 5, 4},
              {kMaxLogChars + 3, (kMaxLogChars + kMaxLogLineChars - 1) / kMaxLogLineChars}};
  QPlainTextEdit* server = Log(TLogId::ServerLog);
  for (const auto& row : rows) {
    ui_->window.ClearLog(TLogId::ServerLog);
    ui_->window.AppendLine(TLogId::ServerLog, std::string(row.length - 3, 'x') + "END");
    const QStringList shown = server->toPlainText().split(QLatin1Char('\n'));
    QCOMPARE(shown.size(), row.lines + 1);
    int total = 0;
    for (const QString& line : shown) {
      QVERIFY(line.size() <= kMaxLogLineChars);
      total += static_cast<int>(line.size());
    }
    QCOMPARE(total, std::min(row.length, kMaxLogChars));
    QVERIFY(shown[row.lines - 1].endsWith(QStringLiteral("END")));
  }
}

void TstHostile::closeDuringConnectAbortsItAndCloses() {
  TSynDropListener dead;
  ui_->form.TCPClient().Port = dead.Port();
  ui_->window.SetText(TEditId::UserId, "me");
  ui_->window.SetText(TEditId::ServerHost, "127.0.0.1");
  // A worker's hand-off queued during the connect waits for it, as while the connect blocked.
  std::atomic<bool> handed_off{false};
  std::thread worker;
  struct TJoin {  // on failure too: a hand-off that never ran is cancelled first
    std::thread& worker;
    TUiQueue& queue;
    const std::atomic<bool>& ran;
    ~TJoin() {
      if (!ran) queue.Close();
      if (worker.joinable()) worker.join();
    }
  } join{worker, ui_->queue, handed_off};
  bool ran_during_connect = true;
  bool was_connecting = false;
  QTimer::singleShot(100, &ui_->window, [&] {
    worker = std::thread([&] {
      try {
        ui_->queue.Synchronize([&] { handed_off = true; });
      } catch (...) {
        // cancelled by TJoin after a failure
      }
    });
  });
  QTimer::singleShot(300, &ui_->window, [&] {
    was_connecting = ui_->form.TCPClient().Connecting();
    ran_during_connect = handed_off;
    ui_->window.close();
  });

  auto* box = ui_->window.findChild<QCheckBox*>("chkTCPActive");
  QTest::mouseClick(box, Qt::LeftButton);  // the connect runs inside this click

  // The close ended the connect (not its time limit) and waited until the handler unwound.
  QVERIFY(was_connecting);
  QVERIFY(!ran_during_connect);
  QTRY_VERIFY_WITH_TIMEOUT(handed_off.load(), 5000);
  QCOMPARE(Log(TLogId::ServerLog)->toPlainText(),
           QStringLiteral("Connecting to 127.0.0.1.\n"
                          "Error while connecting : Socket Error # 4\n"
                          "Interrupted system call.\n"));
  QVERIFY(!box->isChecked());
  QVERIFY(!ui_->form.TCPClient().IsOpen());
  // Generous, yet well inside the connect's time limit, so only the abort can close it.
  QTRY_VERIFY_WITH_TIMEOUT(!ui_->window.isVisible(), 5000);
}

QTEST_MAIN(TstHostile)
#include "tst_hostile.moc"
