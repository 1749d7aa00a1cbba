// The real window driven like a user through a chat with a second client: connect, list, hole
// punch, a message to the selected user, a message to all, and the warning without a selection.
// Each client has its own fake rendezvous server on loopback; one UI queue on the test thread
// serves both, woken through the Qt event loop, so every Qt wait also runs the hand-offs.
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "FakeServer.h"
#include "FakeWindow.h"
#include "FormWiring.h"
#include "ModalBox.h"
#include "PrivateFrames.h"
#include "QtMainWindow.h"
#include "QtWakeUp.h"
#include "SignedKeys.h"
#include "UiQueue.h"
#include "uNATClient.h"

namespace {

// The other client: the core with a fake window, driven directly.
struct TFakeClient {
  TFakeWindow window;
  TFakeServer server;
  TFrmP2PClient form;

  TFakeClient(TUiQueue& queue, const std::string& id)
      : form(window, queue, [] { return std::vector<std::string>{"127.0.0.1"}; }) {
    form.FormCreate();
    form.TCPClient().Port = server.Port();
    window.texts[TEditId::UserId] = id;
  }
  bool Shows(const std::string& line) const {
    return std::find(window.udp_log.begin(), window.udp_log.end(), line) != window.udp_log.end();
  }
};

// Types text key by key; QTest::keyClicks takes ASCII only.
void Type(QWidget* w, const QString& text) {
  for (const QChar c : text)
    QTest::sendKeyEvent(QTest::Click, w, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

std::string SetEntry(const std::string& id, int port) {
  return id + "\r\n127.0.0.1\r\n" + std::to_string(port) + "\r\n";
}

}  // namespace

class TstQtChat : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();
  void cleanupTestCase() { cleanup(); }

  void messagesCrossBetweenTheWindowAndAPeer();
  void sendWithoutSelectionWarnsAndSendsNothing();
  void bidiControlsReachTheWindowEscaped();
  void privateChatShowsTheLockAndTheCodeBothSidesShow();
  void theMenuMarksBobVerifiedAndAnotherKeyShowsTheWarning();

 private:
  template <class T>
  T* Child(const char* name) {
    return window_->findChild<T*>(QString::fromLatin1(name));
  }
  QStringList UdpLog() { return Child<QPlainTextEdit>("mmoUDPMsg")->toPlainText().split('\n'); }
  void Click(const char* name) { QTest::mouseClick(Child<QWidget>(name), Qt::LeftButton); }
  void SelectUser(int row) {
    auto* list = Child<QListWidget>("lbUsers");
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(row)).center());
  }
  void ListBothPrivate(std::vector<TPeerKey>& keys);
  QImage RowIcon(int row) {
    auto* list = Child<QListWidget>("lbUsers");
    return list->item(row)->icon().pixmap(list->iconSize()).toImage();
  }
  void TypeMessage(const QString& text) {
    auto* edit = Child<QLineEdit>("edMsg");
    edit->clear();
    Type(edit, text);
  }

  // Built as main() builds them, the queue on the test thread; torn down form first.
  std::unique_ptr<TUiQueue> queue_;
  std::unique_ptr<TQtWakeUp> wake_up_;
  std::unique_ptr<TQtMainWindow> window_;
  std::unique_ptr<TFakeServer> server_;
  std::unique_ptr<TFrmP2PClient> form_;
  std::unique_ptr<TFakeClient> bob_;
};

// Alice logs in through the window, bob through the core; both are then told about both and
// have punched towards each other.
void TstQtChat::init() {
  cleanup();  // what a failed init() left: Qt Test runs no cleanup() after it
  queue_ = std::make_unique<TUiQueue>();
  wake_up_ = std::make_unique<TQtWakeUp>(*queue_);
  window_ = std::make_unique<TQtMainWindow>();
  server_ = std::make_unique<TFakeServer>();
  // No local address: the host field starts empty, so only what the user types is used.
  // No data folder: nothing written, bob remembered for the run alone, on a date of its own.
  form_ = std::make_unique<TFrmP2PClient>(
      *window_, *queue_, [] { return std::vector<std::string>{}; }, TKeepaliveTiming{},
      TClientFiles{{}, [] { return std::string("2026-12-15"); }});
  WireForm(*window_, *form_, *wake_up_);
  form_->FormCreate();
  form_->TCPClient().Port = server_->Port();
  bob_ = std::make_unique<TFakeClient>(*queue_, "bob");
  window_->show();
  QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
  QCOMPARE(Child<QLineEdit>("edTCPHost")->text(), QString());

  QTest::keyClicks(Child<QLineEdit>("edUserID"), QStringLiteral("alice"));
  QTest::keyClicks(Child<QLineEdit>("edTCPHost"), QStringLiteral("127.0.0.1"));
  Click("chkTCPActive");
  QVERIFY(Child<QCheckBox>("chkTCPActive")->isChecked());
  QVERIFY(server_->Accept());
  TRawHeader login{};
  const std::string login_bytes = server_->Read(kHeaderSize);
  QCOMPARE(login_bytes.size(), kHeaderSize);
  std::copy(login_bytes.begin(), login_bytes.end(), login.begin());
  QCOMPARE(DecodeHeader(login).Cmd, CMD_LOGIN);
  QCOMPARE(DecodeHeader(login).GetUserID(), std::string("alice"));

  bob_->form.SetTCPActive(true);
  QVERIFY(bob_->server.Accept());
  for (TFakeServer* s : {server_.get(), &bob_->server}) s->Write(Frame(CMD_OPEN_UDP, 0));
  QTRY_VERIFY_WITH_TIMEOUT(form_->UDPServer().Active() && bob_->form.UDPServer().Active(), 5000);

  const std::string set = SetEntry("alice", form_->UDPServer().LocalPort()) +
                          SetEntry("bob", bob_->form.UDPServer().LocalPort());
  for (TFakeServer* s : {server_.get(), &bob_->server})
    s->Write(Frame(CMD_CONN_INFO_SET, static_cast<std::int32_t>(set.size()), set));
  QTRY_VERIFY_WITH_TIMEOUT(UdpLog().contains(QStringLiteral("bob : Noop Message")), 5000);
  QTRY_VERIFY_WITH_TIMEOUT(bob_->Shows("alice : Noop Message"), 5000);
  auto* users = Child<QListWidget>("lbUsers");
  QCOMPARE(users->count(), 1);
  QCOMPARE(users->item(0)->text(), QStringLiteral("bob"));
  QCOMPARE(bob_->window.users, std::vector<std::string>{"alice"});
}

void TstQtChat::cleanup() {
  bob_.reset();
  form_.reset();
  server_.reset();
  window_.reset();
  wake_up_.reset();
  queue_.reset();
}

void TstQtChat::messagesCrossBetweenTheWindowAndAPeer() {
  SelectUser(0);
  QCOMPARE(window_->SelectedUser(), 0);
  // A character beyond ASCII checks that the window's text reaches the wire as UTF-8.
  TypeMessage(QString::fromUtf8("hello bob \u00e4"));
  Click("BtnSendMsg");
  QTRY_VERIFY_WITH_TIMEOUT(bob_->Shows("alice Send Message : hello bob \xc3\xa4"), 5000);
  QCOMPARE(Child<QLineEdit>("edMsg")->text(), QString::fromUtf8("hello bob \u00e4"));

  bob_->window.texts[TEditId::Message] = "hi all \xe2\x82\xac";
  bob_->form.BtnSendAllMsgClick();
  QTRY_VERIFY_WITH_TIMEOUT(UdpLog().contains(QString::fromUtf8("bobSend Message : hi all \u20ac")),
                           5000);
  // Nobody sees their own message.
  QVERIFY(UdpLog().filter(QStringLiteral("alice Send Message")).isEmpty());
  QVERIFY(std::none_of(bob_->window.udp_log.begin(), bob_->window.udp_log.end(),
                       [](const std::string& l) { return l.starts_with("bobSend Message"); }));
}

void TstQtChat::sendWithoutSelectionWarnsAndSendsNothing() {
  QCOMPARE(window_->SelectedUser(), -1);
  TypeMessage(QStringLiteral("lost"));
  TBoxSeen seen;
  RecordAndCloseBox(seen);
  Click("BtnSendMsg");
  QVERIFY(seen.shown);
  QCOMPARE(seen.title, QStringLiteral("Select User"));
  QCOMPARE(seen.text, QStringLiteral("Select User !!"));
  QCOMPARE(seen.icon, QMessageBox::Warning);
  QCOMPARE(seen.owner, window_.get());

  // A message sent after it arrives; had the first one been sent, it would have come before.
  SelectUser(0);
  TypeMessage(QStringLiteral("after"));
  Click("BtnSendMsg");
  QTRY_VERIFY_WITH_TIMEOUT(bob_->Shows("alice Send Message : after"), 5000);
  QVERIFY(!bob_->Shows("alice Send Message : lost"));
}

void TstQtChat::bidiControlsReachTheWindowEscaped() {
  // bob again under an id whose right-to-left override would show "RTL" as "LTR".
  const std::string set = SetEntry("alice", form_->UDPServer().LocalPort()) +
                          SetEntry("RTL\xE2\x80\xAE", bob_->form.UDPServer().LocalPort());
  server_->Write(Frame(CMD_CONN_INFO_SET, static_cast<std::int32_t>(set.size()), set));
  auto* users = Child<QListWidget>("lbUsers");
  QTRY_COMPARE_WITH_TIMEOUT(users->item(0) ? users->item(0)->text() : QString(),
                            QStringLiteral("RTL<U+202E>"), 5000);
  QVERIFY(Child<QPlainTextEdit>("mmoTCPMsg")
              ->toPlainText()
              .contains(QStringLiteral("\nRTL<U+202E>\n")));

  bob_->window.texts[TEditId::Message] =
      "pay \xE2\x80\xAE"
      "001";
  bob_->form.BtnSendAllMsgClick();
  QTRY_VERIFY_WITH_TIMEOUT(UdpLog().contains(QStringLiteral("bobSend Message : pay <U+202E>001")),
                           5000);
  QVERIFY(!Child<QPlainTextEdit>("mmoUDPMsg")->toPlainText().contains(QChar(0x202E)));
}

// Both servers offer private chat and hand each client the other's key as it was answered;
// keys gets the keys frame's entries.
void TstQtChat::ListBothPrivate(std::vector<TPeerKey>& keys) {
  TRelaySecret secret{};
  // bob's login carries its local address after the header, which init() left unread.
  QCOMPARE(bob_->server.Read(kHeaderSize + 9).substr(kHeaderSize), std::string("127.0.0.1"));
  for (auto [server, id] : {std::pair{server_.get(), "alice"}, std::pair{&bob_->server, "bob"}}) {
    const std::string offer = PrivateOfferPayload(secret);
    server->Write(Frame(CMD_PRIVATE_OFFER, static_cast<std::int32_t>(offer.size()), offer));
    std::string answer;
    QTRY_VERIFY_WITH_TIMEOUT((answer += server->Read(kHeaderSize + kPrivateKeySize - answer.size(),
                                                     std::chrono::milliseconds(0)))
                                     .size() == kHeaderSize + kPrivateKeySize,
                             5000);
    const TKeyRead read = ReadPrivateKey(answer.substr(kHeaderSize));
    QCOMPARE(read.status, EPrivateFrame::Read);
    keys.push_back({id, read.signed_key});
  }
  const std::string payload = *PrivateKeysPayload(keys);
  for (TFakeServer* s : {server_.get(), &bob_->server})
    s->Write(Frame(CMD_PRIVATE_KEYS, static_cast<std::int32_t>(payload.size()), payload));
}

// The window's row of bob gets the lock and the code bob's client shows for alice, and sealed
// messages cross as the plain ones did.
void TstQtChat::privateChatShowsTheLockAndTheCodeBothSidesShow() {
  std::vector<TPeerKey> keys;
  ListBothPrivate(keys);
  if (QTest::currentTestFailed()) return;
  auto* users = Child<QListWidget>("lbUsers");
  QTRY_VERIFY_WITH_TIMEOUT(!users->item(0)->icon().isNull(), 5000);
  QTRY_COMPARE_WITH_TIMEOUT(bob_->window.private_rows.size(), std::size_t{1}, 5000);
  const QString code = QString::fromStdString(bob_->window.private_rows.at(0));
  QCOMPARE(code.size(), 29);
  QCOMPARE(users->item(0)->text(), QStringLiteral("bob"));
  QVERIFY(users->item(0)->toolTip().contains(code));
  QVERIFY(Child<QPlainTextEdit>("mmoTCPMsg")
              ->toPlainText()
              .contains(QStringLiteral("Private chat with bob: safety code ") + code));

  SelectUser(0);
  TypeMessage(QStringLiteral("sealed"));
  Click("BtnSendMsg");
  QTRY_VERIFY_WITH_TIMEOUT(bob_->Shows("alice Send Message : sealed"), 5000);
  bob_->window.texts[TEditId::Message] = "sealed too";
  bob_->form.BtnSendAllMsgClick();
  QTRY_VERIFY_WITH_TIMEOUT(UdpLog().contains(QStringLiteral("bobSend Message : sealed too")), 5000);
}

// The user compares the code and marks bob verified from the row's menu: another icon and
// tooltip. Then the server lists another identity under bob's id: the warning replaces both, and
// the peer log says so.
void TstQtChat::theMenuMarksBobVerifiedAndAnotherKeyShowsTheWarning() {
  std::vector<TPeerKey> keys;
  ListBothPrivate(keys);
  if (QTest::currentTestFailed()) return;
  auto* users = Child<QListWidget>("lbUsers");
  QTRY_VERIFY_WITH_TIMEOUT(!users->item(0)->icon().isNull(), 5000);
  const QImage lock = RowIcon(0);

  const std::unique_ptr<QMenu> menu = window_->UserMenu(0);
  QVERIFY(menu);
  QCOMPARE(menu->actions().front()->text(), QStringLiteral("Mark as verified (codes compared)"));
  menu->actions().front()->trigger();
  const QImage verified = RowIcon(0);
  QVERIFY(verified != lock);
  QVERIFY(users->item(0)->toolTip().contains(QStringLiteral("verified (lock with a tick)")));
  QVERIFY(
      UdpLog().contains(QStringLiteral("bob is marked verified: you compared the safety code")));
  QCOMPARE(window_->UserMenu(0)->actions().front()->text(),
           QStringLiteral("Remove the verified mark"));

  const TIdentity other = TIdentity::Generate();
  const TKeyPair other_keys;
  const std::string payload =
      *PrivateKeysPayload({keys.front(), {"bob", SignedKeyFor("bob", other, other_keys.Public())}});
  server_->Write(Frame(CMD_PRIVATE_KEYS, static_cast<std::int32_t>(payload.size()), payload));
  QTRY_VERIFY_WITH_TIMEOUT(
      users->item(0)->toolTip().contains(QStringLiteral("identity key is not the one first")),
      5000);
  QVERIFY(RowIcon(0) != lock);
  QVERIFY(RowIcon(0) != verified);
  QVERIFY(UdpLog().contains(QStringLiteral(
      "bob's identity key has changed since 2026-12-15: compare the safety code again")));
  QVERIFY(UdpLog().filter(QStringLiteral("WARNING: bob is no longer marked verified")).size() == 1);
}

QTEST_MAIN(TstQtChat)
#include "tst_qtchat.moc"
