// p2p-screenshot FILE.png: the picture of the window in use for the README and the AppStream
// metadata. Two real windows, alice and bob, log in to the real rendezvous server on loopback,
// are driven like users and chat; the two are then drawn side by side into FILE.png.
// Run offscreen (QT_QPA_PLATFORM=offscreen): the picture is the windows' own drawing.
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <memory>

#include "DrivenClient.h"
#include "QtWakeUp.h"
#include "ServerProcess.h"
#include "UiQueue.h"

namespace {

int Fail(const QString& why) {
  std::fprintf(stderr, "p2p-screenshot: %s\n", qPrintable(why));
  return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  if (argc != 2) return Fail(QStringLiteral("usage: p2p-screenshot FILE.png"));
  const int tcp_port = FreeLoopbackPort(SOCK_STREAM);
  TChildProcess server;
  if (const QString failure = StartRendezvous(server, tcp_port); !failure.isEmpty())
    return Fail(failure);

  TUiQueue queue;
  TQtWakeUp wake_up(queue);
  auto alice = std::make_unique<TClient>(queue, wake_up, "alice", tcp_port, true);
  alice->Tick(true);
  auto bob = std::make_unique<TClient>(queue, wake_up, "bob", tcp_port, true);
  bob->Tick(true);
  if (!QTest::qWaitFor(
          [&] { return alice->Users() == Lines{"bob"} && bob->Users() == Lines{"alice"}; }, 5000))
    return Fail(QStringLiteral("the two windows did not list each other"));
  // As users see it with the server in its default mode: listed through the relay first, then,
  // once their punches showed that their "routers" (here one machine) let them through, at
  // each other's own endpoints. The server decides within a few seconds of the first punches.
  const auto direct = [](TClient& client, const std::string& other, int port) {
    const auto entry = client.EntryOf(other);
    return entry && entry->Port == port;
  };
  if (!QTest::qWaitFor(
          [&] {
            return direct(*alice, "bob", bob->Form().UDPServer().LocalPort()) &&
                   direct(*bob, "alice", alice->Form().UDPServer().LocalPort());
          },
          10000))
    return Fail(QStringLiteral("the server did not list the pair direct"));

  const std::string to_bob = "Hi Bob, this goes straight to you, not through the server.";
  const std::string to_alice = "Hi Alice! Our routers let it through.";
  const std::string to_all = "Hello everyone on the list.";
  alice->SendTo("bob", to_bob);
  bob->SendTo("alice", to_alice);
  alice->SendAll(to_all);
  if (!QTest::qWaitFor(
          [&] {
            return bob->Shows("alice Send Message : " + to_bob) &&
                   alice->Shows("bob Send Message : " + to_alice) &&
                   bob->Shows("aliceSend Message : " + to_all);
          },
          5000))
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
