// One client of the server, for the programs that drive real windows against the real server
// (the end-to-end test, the screenshot). With a window it is driven through the real Qt window's
// controls like a user; without, through the core's handlers and a fake window.
#pragma once

#include <QCheckBox>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FakeWindow.h"
#include "FormWiring.h"
#include "QtMainWindow.h"
#include "QtWakeUp.h"
#include "UiQueue.h"
#include "uNATClient.h"

using Lines = std::vector<std::string>;

inline Lines SplitLines(const QString& text) {
  Lines out;
  for (const QString& line : text.split('\n', Qt::SkipEmptyParts))
    out.push_back(line.toStdString());
  return out;
}

inline bool Contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class TClient {
 public:
  // wake_up: the queue's wake-up, for the real window.
  TClient(TUiQueue& queue, TQtWakeUp& wake_up, std::string id, int server_port, bool real_window)
      : id_(std::move(id)), window_(real_window ? std::make_unique<TQtMainWindow>() : nullptr) {
    TWindowOps& ops = window_ ? static_cast<TWindowOps&>(*window_) : fake_;
    // No local address: the host field starts empty and takes what is typed or set.
    form_ = std::make_unique<TFrmP2PClient>(ops, queue, [] { return Lines{}; });
    form_->FormCreate();
    form_->TCPClient().Port = server_port;
    if (window_) {
      WireForm(*window_, *form_, wake_up);
      window_->show();
      QTest::keyClicks(Child<QLineEdit>("edUserID"), QString::fromStdString(id_));
      QTest::keyClicks(Child<QLineEdit>("edTCPHost"), QStringLiteral("127.0.0.1"));
    } else {
      fake_.texts[TEditId::UserId] = id_;
      fake_.texts[TEditId::ServerHost] = "127.0.0.1";
    }
  }
  // The form goes first: it stops the workers that reach the window.
  ~TClient() { form_.reset(); }

  const std::string& Id() const { return id_; }
  TFrmP2PClient& Form() { return *form_; }

  void Tick(bool on) {
    if (!window_) return form_->SetTCPActive(on);
    if (Child<QCheckBox>("chkTCPActive")->isChecked() != on) Click("chkTCPActive");
  }

  Lines Users() const {
    if (!window_) return fake_.users;
    Lines out;
    auto* list = Child<QListWidget>("lbUsers");
    for (int i = 0; i < list->count(); ++i) out.push_back(list->item(i)->text().toStdString());
    return out;
  }
  Lines UdpLog() const {
    return window_ ? SplitLines(Child<QPlainTextEdit>("mmoUDPMsg")->toPlainText()) : fake_.udp_log;
  }
  std::string TcpLogText() const {
    if (window_) return Child<QPlainTextEdit>("mmoTCPMsg")->toPlainText().toStdString();
    std::string out;
    for (const std::string& line : fake_.tcp_log) out += line + "\n";
    return out;
  }
  bool Shows(const std::string& line) const { return Contains(UdpLog(), line); }

  // Where this client sends to user: the peer table entry of user's row.
  std::optional<TPeerClient> EntryOf(const std::string& user) const {
    const Lines users = Users();
    const auto it = std::find(users.begin(), users.end(), user);
    if (it == users.end()) return std::nullopt;
    return form_->Peers().at(static_cast<std::size_t>(it - users.begin()));
  }

  void SendTo(const std::string& user, const std::string& text) {
    const Lines users = Users();
    const int row = static_cast<int>(std::find(users.begin(), users.end(), user) - users.begin());
    if (!window_) {
      fake_.selected = row;
      fake_.texts[TEditId::Message] = text;
      return form_->BtnSendMsgClick();
    }
    auto* list = Child<QListWidget>("lbUsers");
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(row)).center());
    TypeMessage(text);
    Click("BtnSendMsg");
  }
  // The real window as drawn, with the message field empty.
  QImage Picture() {
    Child<QLineEdit>("edMsg")->clear();
    return window_->grab().toImage();
  }

  void SendAll(const std::string& text) {
    if (!window_) {
      fake_.texts[TEditId::Message] = text;
      return form_->BtnSendAllMsgClick();
    }
    TypeMessage(text);
    Click("BtnSendAllMsg");
  }

 private:
  template <class T>
  T* Child(const char* name) const {
    return window_->findChild<T*>(QString::fromLatin1(name));
  }
  void Click(const char* name) { QTest::mouseClick(Child<QWidget>(name), Qt::LeftButton); }
  void TypeMessage(const std::string& text) {
    auto* edit = Child<QLineEdit>("edMsg");
    edit->clear();
    QTest::keyClicks(edit, QString::fromStdString(text));
  }

  std::string id_;
  TFakeWindow fake_;
  std::unique_ptr<TQtMainWindow> window_;
  std::unique_ptr<TFrmP2PClient> form_;
};
