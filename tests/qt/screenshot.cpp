// p2p-screenshot FILE.png: the picture of the window in use for the README and the AppStream
// metadata. Two real windows, alice and bob, log in to the real rendezvous server on loopback,
// are driven like users and chat; the two are then drawn side by side into FILE.png.
// Run offscreen (QT_QPA_PLATFORM=offscreen): the picture is the windows' own drawing.
#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FormWiring.h"
#include "QtMainWindow.h"
#include "QtWakeUp.h"
#include "ServerProcess.h"
#include "UiQueue.h"
#include "uNATClient.h"

namespace {

class TUser {
 public:
  TUser(TUiQueue& queue, TQtWakeUp& wake_up, const char* id, int server_port)
      : form_(window_, queue, [] { return std::vector<std::string>{}; }) {
    form_.FormCreate();
    form_.TCPClient().Port = server_port;
    WireForm(window_, form_, wake_up);
    window_.show();
    QTest::keyClicks(Child<QLineEdit>("edUserID"), QString::fromLatin1(id));
    QTest::keyClicks(Child<QLineEdit>("edTCPHost"), QStringLiteral("127.0.0.1"));
    QTest::mouseClick(Child<QCheckBox>("chkTCPActive"), Qt::LeftButton);
  }

  bool Lists(const char* id) const {
    return !Child<QListWidget>("lbUsers")
                ->findItems(QString::fromLatin1(id), Qt::MatchExactly)
                .isEmpty();
  }
  bool Shows(const QString& line) const {
    return Child<QPlainTextEdit>("mmoUDPMsg")->toPlainText().contains(line);
  }
  void Say(const char* text, const char* to = nullptr) {
    auto* edit = Child<QLineEdit>("edMsg");
    edit->clear();
    QTest::keyClicks(edit, QString::fromLatin1(text));
    if (to != nullptr) {
      auto* list = Child<QListWidget>("lbUsers");
      QListWidgetItem* row = list->findItems(QString::fromLatin1(to), Qt::MatchExactly).first();
      QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(row).center());
    }
    QTest::mouseClick(Child<QPushButton>(to != nullptr ? "BtnSendMsg" : "BtnSendAllMsg"),
                      Qt::LeftButton);
  }
  QImage Picture() {
    Child<QLineEdit>("edMsg")->clear();
    return window_.grab().toImage();
  }

 private:
  template <class T>
  T* Child(const char* name) const {
    return window_.findChild<T*>(QString::fromLatin1(name));
  }

  TQtMainWindow window_;
  TFrmP2PClient form_;  // after the window: it goes first, with the workers that reach it
};

bool WaitFor(const std::function<bool()>& done) {
  return QTest::qWaitFor(done, 5000);
}

int Fail(const QString& why) {
  std::fprintf(stderr, "p2p-screenshot: %s\n", qPrintable(why));
  return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  if (argc != 2) return Fail(QStringLiteral("usage: p2p-screenshot FILE.png"));
  const int tcp_port = FreeTcpPort();
  TServerProcess server;
  if (const QString failure = server.StartOnLoopback(tcp_port); !failure.isEmpty())
    return Fail(failure);

  TUiQueue queue;
  TQtWakeUp wake_up(queue);
  auto alice = std::make_unique<TUser>(queue, wake_up, "alice", tcp_port);
  auto bob = std::make_unique<TUser>(queue, wake_up, "bob", tcp_port);
  if (!WaitFor([&] { return alice->Lists("bob") && bob->Lists("alice"); }))
    return Fail(QStringLiteral("the two windows did not list each other"));

  alice->Say("Hi Bob, this goes straight to you, not through the server.", "bob");
  bob->Say("Hi Alice! Our routers let it through.", "alice");
  alice->Say("Hello everyone on the list.");
  if (!WaitFor([&] {
        return bob->Shows(QStringLiteral("alice Send Message : Hi Bob")) &&
               alice->Shows(QStringLiteral("bob Send Message : Hi Alice")) &&
               bob->Shows(QStringLiteral("aliceSend Message : Hello everyone"));
      }))
    return Fail(QStringLiteral("the messages did not arrive"));

  const QImage left = alice->Picture();
  const QImage right = bob->Picture();
  constexpr int kGap = 16;
  QImage both(left.width() + kGap + right.width(), std::max(left.height(), right.height()),
              QImage::Format_RGB32);
  both.fill(Qt::white);
  QPainter painter(&both);
  painter.drawImage(0, 0, left);
  painter.drawImage(left.width() + kGap, 0, right);
  painter.end();
  if (!both.save(QString::fromLocal8Bit(argv[1])))
    return Fail(QStringLiteral("cannot write the file"));
  alice.reset();
  bob.reset();
  server.Stop();
  return 0;
}
